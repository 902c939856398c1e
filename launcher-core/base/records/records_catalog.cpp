/*
 * Pairs each catalog enumerator with the exact JSON text that stands for it, one table per enum.
 * The JSON layer picks a table by the `json::Tag` argument, so the overloads share no state and
 * need no call order. The number in a return type is the count of pairs: a new enumerator needs
 * its pair here and a higher number, in the declaration as well.
 */
#include "base/records/catalog.hpp"

namespace launcher {

auto describe(json::Tag<Family>) -> json::Enumeration<Family, 2> {
  return json::enumeration<Family>({{Family::nintendo, "nintendo"}, {Family::playstation, "playstation"}});
}

auto describe(json::Tag<SourceStatus>) -> json::Enumeration<SourceStatus, 4> {
  return json::enumeration<SourceStatus>({{SourceStatus::candidate, "candidate"},
                                          {SourceStatus::manual, "manual"},
                                          {SourceStatus::missing, "missing"},
                                          {SourceStatus::review, "review"}});
}

auto describe(json::Tag<Compatibility>) -> json::Enumeration<Compatibility, 4> {
  return json::enumeration<Compatibility>({{Compatibility::untested, "untested"},
                                           {Compatibility::verified, "verified"},
                                           {Compatibility::experimental, "experimental"},
                                           {Compatibility::unsupported, "unsupported"}});
}

// The texts are hyphenated while the enumerators are camel case, so `recentlyPlayed` is
// "recently-played". The text can't be derived from the enumerator's name and has to be spelled
// out in its pair.
auto describe(json::Tag<SortOrder>) -> json::Enumeration<SortOrder, 7> {
  return json::enumeration<SortOrder>({{SortOrder::nameAsc, "name-asc"},
                                       {SortOrder::nameDesc, "name-desc"},
                                       {SortOrder::sizeDesc, "size-desc"},
                                       {SortOrder::sizeAsc, "size-asc"},
                                       {SortOrder::console, "console"},
                                       {SortOrder::recentlyPlayed, "recently-played"},
                                       {SortOrder::recentlyInstalled, "recently-installed"}});
}

// Only the words are set here; the table holds no byte limits.
auto describe(json::Tag<SizeFilter>) -> json::Enumeration<SizeFilter, 4> {
  return json::enumeration<SizeFilter>({{SizeFilter::small, "small"},
                                        {SizeFilter::medium, "medium"},
                                        {SizeFilter::large, "large"},
                                        {SizeFilter::huge, "huge"}});
}

// Two pairs, with no text that stands for both states at once.
auto describe(json::Tag<InstallationFilter>) -> json::Enumeration<InstallationFilter, 2> {
  return json::enumeration<InstallationFilter>(
      {{InstallationFilter::installed, "installed"}, {InstallationFilter::available, "available"}});
}

}  // namespace launcher
