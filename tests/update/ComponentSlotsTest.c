/* The real update component ZQolX.dll called the way a host written in C
 * calls it: the factory by ordinal 12 and every operation by its slot
 * number through thiscall function pointers, so the slot order and the
 * calling convention are checked independently of the C++ compiler that
 * built the component. Each case writes update.ini beside a copy of the
 * component (or leaves it out) and checks the answers.
 * Argument 1: the component's path. Exit code: the number of failures. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

/* The factory is stdcall with no arguments; every method is thiscall, so the object pointer passed
   as self travels in ECX as a C++ member call would pass it. */
typedef void*(__stdcall* FactoryFn)(void);
typedef int(__attribute__((thiscall)) * IntFn)(void* self);
typedef int(__attribute__((thiscall)) * SetIntFn)(void* self, int value);
typedef int(__attribute__((thiscall)) * SetTextFn)(void* self, const char* text);
typedef const char*(__attribute__((thiscall)) * TextFn)(void* self);

/* Slot numbers index the object's function table; the order here is the order under test. */
enum {
  kGetInstalledDate = 0,
  kSetSuiteFolder = 1,
  kGetSuiteFolder = 2,
  kQueryUpdateState = 3,
  kGetAvailableDate = 4,
  kReloadSettings = 5,
  kGetCheckFlag = 6,
  kSetCheckFlag = 7
};

/* Counts failed expectations across all cases and becomes the exit code. */
static int failures = 0;

static void Expect(int condition, const char* what, const char* caseName) {
  if (!condition) {
    printf("FAILED [%s]: %s\n", caseName, what);
    ++failures;
  }
}

/* Treats the object's first pointer-sized field as the address of its function table and returns
   entry slot of it, e.g. slot 3 is the fourth pointer. */
static void* Slot(void* object, int slot) { return (*(void***)object)[slot]; }

/* setCheckFlag says whether SetCheckFlag(1) is called and is also the expected GetCheckFlag
   result; the other fields are the expected answers of QueryUpdateState and the two date getters. */
struct Case {
  const char* name;
  const char* ini; /* NULL: no update.ini */
  int setCheckFlag;
  int state;
  int installed;
  int available;
};

static const struct Case kCases[] = {
    {"newer library offered", "[update]\r\ninstalled=20261201\r\navailable=20261214\r\n", 1, 10089, 20261201, 20261214},
    {"same library", "[update]\r\ninstalled=20261214\r\navailable=20261214\r\n", 1, 10088, 20261214, 20261214},
    {"older library offered", "[update]\r\ninstalled=20261214\r\navailable=20261201\r\n", 1, 10088, 20261214, 20261201},
    {"due forced", "[update]\r\ninstalled=20261214\r\navailable=20261214\r\ndue=1\r\n", 1, 10089, 20261214, 20261214},
    {"not due forced", "[update]\r\ninstalled=20261201\r\navailable=20261214\r\ndue=0\r\n", 1, 10088, 20261201,
     20261214},
    {"check not enabled", "[update]\r\ninstalled=20261201\r\navailable=20261214\r\n", 0, 10087, 20261201, 20261214},
    {"no settings file", NULL, 1, 10086, 0, 0},
    {"dates missing", "[update]\r\ninstalled=20261201\r\n", 1, 10086, 20261201, 0},
};

static int WriteFileText(const char* path, const char* text) {
  FILE* file = fopen(path, "wb");
  if (!file) return 0;
  fputs(text, file);
  fclose(file);
  return 1;
}

static void RunCase(const char* folder, const char* componentSource, const struct Case* c) {
  char component[MAX_PATH], ini[MAX_PATH];
  snprintf(component, sizeof component, "%sZQolX.dll", folder);
  snprintf(ini, sizeof ini, "%supdate.ini", folder);
  /* Removing the previous case's update.ini keeps it from leaking into a case that has no settings
     file. */
  DeleteFileA(ini);
  Expect(CopyFileA(componentSource, component, FALSE), "copy the component", c->name);
  if (c->ini) Expect(WriteFileText(ini, c->ini), "write update.ini", c->name);

  /* LOAD_WITH_ALTERED_SEARCH_PATH makes the loader search the copy's own folder for its
     dependencies. */
  HMODULE library = LoadLibraryExA(component, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
  Expect(library != NULL, "load the component", c->name);
  if (!library) return;
  FactoryFn factory = (FactoryFn)(void*)GetProcAddress(library, MAKEINTRESOURCEA(12));
  Expect(factory != NULL, "entry point at ordinal 12", c->name);
  void* checker = factory ? factory() : NULL;
  Expect(checker != NULL, "factory returns an object", c->name);
  if (checker) {
    /* A second factory call must yield a distinct, non-null object. */
    void* other = factory();
    Expect(other != NULL && other != checker, "each factory call gives a new object", c->name);

    Expect(((SetTextFn)Slot(checker, kSetSuiteFolder))(checker, "C:\\Suite\\zq\\") == 1, "SetSuiteFolder", c->name);
    Expect(strcmp(((TextFn)Slot(checker, kGetSuiteFolder))(checker), "C:\\Suite\\zq\\") == 0,
           "GetSuiteFolder gives back the folder", c->name);
    /* The flag is set only when the case expects 1, so a case with 0 checks the value an object
       starts with. */
    if (c->setCheckFlag) ((SetIntFn)Slot(checker, kSetCheckFlag))(checker, 1);
    Expect(((IntFn)Slot(checker, kGetCheckFlag))(checker) == c->setCheckFlag, "GetCheckFlag", c->name);
    /* The state is queried before ReloadSettings and the date getters, and on a mismatch both
       values are printed. */
    const int state = ((IntFn)Slot(checker, kQueryUpdateState))(checker);
    if (state != c->state) printf("  state %d, expected %d\n", state, c->state);
    Expect(state == c->state, "QueryUpdateState", c->name);
    /* ReloadSettings is expected to return 0 when the expected state is 10086 and 1 for every
       other case. */
    Expect(((IntFn)Slot(checker, kReloadSettings))(checker) == (c->state != 10086), "ReloadSettings", c->name);
    Expect(((IntFn)Slot(checker, kGetInstalledDate))(checker) == c->installed, "GetInstalledDate", c->name);
    Expect(((IntFn)Slot(checker, kGetAvailableDate))(checker) == c->available, "GetAvailableDate", c->name);
  }
  /* Unloading before the next case lets its CopyFileA overwrite this copy. */
  FreeLibrary(library);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("usage: ComponentSlotsTest <path of ZQolX.dll>\n");
    return 100;
  }
  char temp[MAX_PATH], folder[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  /* One folder per run, named by process id and ending in a backslash, so the file names can
     simply be appended. */
  snprintf(folder, sizeof folder, "%szq-slots-%lu\\", temp, (unsigned long)GetCurrentProcessId());
  CreateDirectoryA(folder, NULL);
  /* The build names the component by its Linux path; Wine maps / to Z:\. */
  char source[MAX_PATH];
  /* For example, /b/ZQolX.dll becomes Z:/b/ZQolX.dll here and Z:\b\ZQolX.dll after the loop below. */
  snprintf(source, sizeof source, "%s%s", argv[1][0] == '/' ? "Z:" : "", argv[1]);
  for (char* p = source; *p; ++p) {
    if (*p == '/') *p = '\\';
  }
  /* The cases run in table order, all in the same folder. */
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) RunCase(folder, source, &kCases[i]);

  char path[MAX_PATH];
  snprintf(path, sizeof path, "%supdate.ini", folder);
  DeleteFileA(path);
  snprintf(path, sizeof path, "%sZQolX.dll", folder);
  DeleteFileA(path);
  RemoveDirectoryA(folder);
  printf("%d failure(s)\n", failures);
  /* Zero failures gives exit code 0; the usage error above returns 100. */
  return failures;
}
