/*
 * Provides test fixtures built from throwaway directories and child processes. TempDir creates a
 * unique directory with mkdtemp and removes its whole tree when destroyed. write_fake_cpus and
 * write_fake_nvidia_smi lay out files inside a TempDir through TempDir::write. run_child copies
 * this process's environment and applies the requested changes. It then spawns the program with
 * stdout and stderr redirected into files of a private TempDir, waits for it, and returns the exit
 * status and the captured lines. ScopedEnv sets or unsets one variable and restores the earlier
 * state when it leaves scope.
 */
#include "test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace xq_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp rewrites the trailing six X characters in place, so tmpl must be a writable buffer
  // that ends in them.
  std::string tmpl = (fs::temp_directory_path() / "xq-backend-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& text, bool executable) const {
  const fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  {
    // The stream lives in its own block, so the file is flushed and closed before its permissions
    // change.
    std::ofstream f(p);
    f << text;
  }
  // perm_options::add keeps the existing bits and grants the owner read, write and execute, so the
  // file can be run as a program.
  if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

void write_fake_cpus(const TempDir& root, const std::string& online, const std::vector<FakeCpu>& cpus) {
  root.write("sys/devices/system/cpu/online", online + "\n");
  for (const FakeCpu& c : cpus) {
    // For cpu 3 with core_id 1 and package_id 0, this writes "1\n" to
    // sys/devices/system/cpu/cpu3/topology/core_id and "0\n" to physical_package_id next to it.
    const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(c.cpu) + "/topology/";
    root.write(dir + "core_id", std::to_string(c.core_id) + "\n");
    root.write(dir + "physical_package_id", std::to_string(c.package_id) + "\n");
  }
}

void write_fake_nvidia_smi(const TempDir& dir, const std::string& output, int status) {
  // printf %s keeps the text byte for byte, blanks and missing newlines included.
  std::string quoted;
  // Single quotes allow no escapes in the shell, so each quote closes the string, adds an escaped
  // quote and reopens it: a'b becomes a'\''b.
  for (char c : output) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  dir.write("nvidia-smi",
            "#!/bin/sh\nprintf '%s' '" + quoted + "'\nexit " + std::to_string(status) + "\n", true);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  // getline drops each newline and adds no empty element after a final one: "a\nb\n" gives {"a",
  // "b"}, while "a\n\nb" keeps the empty middle line.
  std::istringstream s(text);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream s;
  // A file that failed to open contributes no characters, so the result is an empty string rather
  // than an error.
  s << f.rdbuf();
  return s.str();
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes) {
  std::map<std::string, std::string> env;
  // The environment is rebuilt in a map so that later changes override by name; inherited entries
  // without '=' are dropped.
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const std::string& change : env_changes) {
    const size_t eq = change.find('=');
    // A change without '=' removes that variable, while "A=" sets A to the empty string.
    if (eq == std::string::npos)
      env.erase(change);
    else
      env[change.substr(0, eq)] = change.substr(eq + 1);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // envp and args point into env_strings and argv_copy, which stay alive past posix_spawn; both
  // arrays end in the null entry that posix_spawn expects.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  // The capture files live in a TempDir that is deleted on return, so the output is read into
  // memory before then.
  TempDir dir;
  const std::string out_path = dir.path() + "/out", err_path = dir.path() + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child before exec: descriptors 1 and 2 are opened onto fresh,
  // truncated, owner-only files.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the executable.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ChildResult r;
  // A child killed by a signal reports 128 plus the signal number: SIGKILL (9) gives 137.
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = split_lines(read_file(out_path));
  r.err = split_lines(read_file(err_path));
  return r;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied into old_ before setenv runs, because setenv may replace the storage
  // that getenv pointed to.
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  // This restores the exact earlier state: a variable that was absent is removed, even if
  // something set it in between.
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace xq_test
