#include "launcher/error.hpp"
