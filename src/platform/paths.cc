// DOS path mapping: backslashes, drive letters through TARNWICK_DRIVE_<letter>
// (read through the Env that resolves the path, like every variable), and case-blind matching of
// existing names, since DOS names have no case.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/host_paths.h"

namespace platform {
namespace {

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A symbolic link another user owns: never taken for a name that only matches
// case-blind, or a planted link could stand in for a file Tarnwick writes.
bool ForeignLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != ::geteuid();
}

// The entry of folder whose name equals name case-blind; the smallest such name
// when several differ only in case, so the choice does not depend on the
// directory order. Empty when there is none.
std::string FindCaseBlind(const std::string& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return {};
  std::string best;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string candidate = entry->d_name;
    if (SameNameIgnoringCase(candidate, name) && (best.empty() || candidate < best) &&
        !ForeignLink(folder + candidate)) {
      best = candidate;
    }
  }
  ::closedir(dir);
  return best;
}

}  // namespace

bool MapDosPath(Env& variables, const std::string& dosPath, std::string* hostPath,
                uint16_t* error) {
  *error = DosOk;
  std::string path = dosPath;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  char letter = path.size() >= 2 ? AsciiUpper(path[0]) : 0;
  if (letter >= 'A' && letter <= 'Z' && path[1] == ':') {
    std::string base = variables.GetVariable(std::string("TARNWICK_DRIVE_") + letter);
    if (base.empty()) {
      *error = DosPathNotFound;
      return false;
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string rest = path.substr(2);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    if (rest.empty()) {
      path = base;
    } else {
      path = base == "/" ? "/" + rest : base + "/" + rest;
    }
  }
  *hostPath = path;
  return true;
}

bool ResolveDosPath(Env& variables, const std::string& dosPath, std::string* hostPath,
                    uint16_t* error) {
  // The host would cut the name at a NUL byte and reach another file.
  if (dosPath.find('\0') != std::string::npos) {
    *error = DosFileNotFound;
    return false;
  }
  std::string mapped;
  if (!MapDosPath(variables, dosPath, &mapped, error)) return false;
  if (mapped.empty() || Exists(mapped)) {
    *hostPath = mapped;
    return true;
  }
  // Walk the components, matching each missing one against its folder.
  std::string result = mapped[0] == '/' ? "/" : "";
  size_t at = 0;
  bool matching = true;
  while (at <= mapped.size()) {
    size_t slash = mapped.find('/', at);
    if (slash == std::string::npos) slash = mapped.size();
    std::string component = mapped.substr(at, slash - at);
    at = slash + 1;
    if (component.empty()) continue;
    std::string folder = result;
    std::string candidate = folder + component;
    if (matching && component != "." && component != ".." && !Exists(candidate)) {
      std::string found = FindCaseBlind(folder, component);
      if (found.empty()) {
        matching = false;  // nothing below a missing name can exist
      } else {
        candidate = folder + found;
      }
    }
    result = candidate;
    if (slash < mapped.size()) result += '/';
  }
  *hostPath = result;
  return true;
}

uint16_t PathError(int error, const std::string& hostPath) {
  if (error == ENOENT) {
    size_t slash = hostPath.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      struct stat st;
      std::string folder = hostPath.substr(0, slash);
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DosPathNotFound;
    }
  }
  return DosErrorFromErrno(error);
}

}  // namespace platform
