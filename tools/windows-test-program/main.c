/* The project's Windows test program, built with mingw and run through the real Wine by the tests; never an
 * emulator. What it does comes from its options, in order: first those of the environment variable
 * WINDOWS_TEST_PROGRAM_OPTIONS (one per line), then its command line's.
 *
 *   --version          write "Version: 1.0" to standard output
 *   --sleep MS         sleep
 *   --linger MS        start a Windows child of its own that inherits its standard handles and sleeps MS
 *   --quit-after MS    a window opened later closes itself after MS, writing "closed by itself" to its FILE
 *   --window FILE      open a window and write "open" to FILE; a close request (WM_CLOSE) writes "closed
 *                      politely" to FILE and exits 0
 *   --exit N           exit with status N
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static const char* window_file = NULL;
static UINT quit_after = 0;

static void note(const char* text) {
  FILE* out = fopen(window_file, "wb");
  if (out == NULL) exit(71);
  fputs(text, out);
  fclose(out);
}

static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      note("closed politely\n");
      DestroyWindow(window);
      return 0;
    case WM_TIMER:
      note("closed by itself\n");
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

static int run_window(void) {
  WNDCLASSA type = {0};
  type.lpfnWndProc = window_procedure;
  type.hInstance = GetModuleHandleA(NULL);
  type.lpszClassName = "WindowsTestProgram";
  if (!RegisterClassA(&type)) return 72;
  HWND window = CreateWindowA(type.lpszClassName, "Windows test program", WS_OVERLAPPEDWINDOW, 0, 0, 160, 120,
                              NULL, NULL, type.hInstance, NULL);
  if (window == NULL) return 72;
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);
  if (quit_after > 0) SetTimer(window, 1, quit_after, NULL);
  note("open\n");
  MSG message;
  while (GetMessageA(&message, NULL, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return 0;
}

static int start_lingering_child(const char* milliseconds) {
  char self[MAX_PATH];
  char command[MAX_PATH + 64];
  if (GetModuleFileNameA(NULL, self, MAX_PATH) == 0) return 73;
  snprintf(command, sizeof command, "\"%s\" --sleep %s", self, milliseconds);
  STARTUPINFOA start = {0};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child;
  if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &start, &child)) return 73;
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return 0;
}

/* Runs one option and its value; returns how many arguments it took, or an exit status below 0. */
static int run_option(const char* option, const char* value) {
  if (strcmp(option, "--version") == 0) {
    printf("Version: 1.0\n");
    fflush(stdout);
    return 1;
  }
  if (value == NULL) return -64;
  if (strcmp(option, "--sleep") == 0) {
    Sleep((DWORD)atol(value));
  } else if (strcmp(option, "--linger") == 0) {
    if (start_lingering_child(value) != 0) return -73;
  } else if (strcmp(option, "--quit-after") == 0) {
    quit_after = (UINT)atol(value);
  } else if (strcmp(option, "--window") == 0) {
    window_file = value;
    exit(run_window());
  } else if (strcmp(option, "--exit") == 0) {
    exit(atoi(value));
  } else {
    return -64;
  }
  return 2;
}

static int run_options(int count, char** options) {
  for (int i = 0; i < count;) {
    const int taken = run_option(options[i], i + 1 < count ? options[i + 1] : NULL);
    if (taken < 0) {
      fprintf(stderr, "windows-test-program: cannot run %s\n", options[i]);
      return -taken;
    }
    i += taken;
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* from_environment = getenv("WINDOWS_TEST_PROGRAM_OPTIONS");
  if (from_environment != NULL) {
    char* text = _strdup(from_environment);
    SetEnvironmentVariableA("WINDOWS_TEST_PROGRAM_OPTIONS", NULL);  /* for this program, not its children */
    char* lines[64];
    int count = 0;
    for (char* line = strtok(text, "\n"); line != NULL && count < 64; line = strtok(NULL, "\n")) lines[count++] = line;
    const int failed = run_options(count, lines);
    if (failed != 0) return failed;
  }
  return run_options(argc - 1, argv + 1);
}
