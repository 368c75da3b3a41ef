#!/usr/bin/env bash
# Fails when C or C++ code outside the platform layer calls the operating
# system's file functions directly. Engines must go through
# platform::FileSystem so that tests can swap in the fault-injecting layer;
# a direct call would slip past every injected fault and crash point.
#
#   scripts/check_os_calls.sh [ROOT]   check the tree at ROOT (default: repo)
#   scripts/check_os_calls.sh --self-test
#
# Looked for, after comments and string literals are blanked out:
#   - headers that only serve file access (<fcntl.h>, <dirent.h>, <fstream>,
#     <filesystem>, ...);
#   - std::filesystem, the file streams, the stdio calls that open files;
#   - POSIX file calls with names of their own (openat, fstatat, mkdir,
#     renameat2, unlink, fsync, opendir, ...) where they stand as a call:
#     qualified with a leading "::", or after "=", "(", ",", "!", "{", "}",
#     ";", "&", "|", "?", ")", "return" or at the start of a statement. A
#     member call (x.mkdir(), p->fsync()) or a declaration (Result<void>
#     fsync(...)) is not a call of the system's;
#   - the calls with everyday names (open, read, write, close, stat, rename,
#     remove, ...) only as "::name(": unqualified they are as often a class's
#     own member. Their headers (<fcntl.h>, <sys/stat.h>) are caught above.
set -euo pipefail

# Paths (relative to ROOT, shell patterns) that may call the system:
EXEMPT=(
  'platform/*'        # the platform layer itself, its test support included
  'src/host/*'        # the GTK/WebKit shell
  'bench/*'           # benchmarks lay out their own fixtures
  '*_test.cc'         # tests build fixtures with the system's calls
  '*_test_support.h'  # helpers that only tests include
  '*_test_support.cc'
  # Programs the build runs to generate sources; never part of the program.
  'config/assets/asset_gen.cc'
  'core/src/diagnostic/clips/clip_generator.cc'
)
# Folders never looked into: build output, dependencies, the page's sources.
PRUNE=(.git build node_modules page test-results)

EXTENSIONS='.*\.\(c\|cc\|cpp\|cxx\|h\|hh\|hpp\|hxx\|inc\|ipp\)$'

HEADERS='fcntl\.h|dirent\.h|ftw\.h|fts\.h|glob\.h|sys/stat\.h|sys/statvfs\.h|sys/vfs\.h|sys/statfs\.h|sys/file\.h|sys/sendfile\.h|sys/inotify\.h|sys/xattr\.h|linux/fs\.h|fstream|filesystem|experimental/filesystem'
DISTINCT='openat|openat2|creat|pread|pwrite|preadv|pwritev|lseek|dup2|dup3|fcntl|ioctl|mmap|lstat|fstat|fstatat|statx|statvfs|fstatvfs|statfs|fstatfs|faccessat|euidaccess|opendir|fdopendir|readdir|readdir_r|scandir|scandirat|closedir|mkdir|mkdirat|mkdtemp|mkstemp|mkostemp|mkstemps|tmpfile|tmpnam|renameat|renameat2|unlink|unlinkat|rmdir|linkat|symlink|symlinkat|readlink|readlinkat|realpath|canonicalize_file_name|chdir|fchdir|ftruncate|chmod|fchmod|fchmodat|chown|fchown|lchown|fchownat|utime|utimes|utimensat|futimens|nftw|ftw|mkfifo|mkfifoat|mknod|mknodat|fsync|fdatasync|syncfs|sync_file_range|posix_fadvise|fallocate|posix_fallocate|sendfile|copy_file_range|getdents64|name_to_handle_at|open_by_handle_at|inotify_add_watch|setxattr|getxattr|lsetxattr|lgetxattr|flock|lockf|syscall|fopen|freopen|fdopen|popen'
EVERYDAY='open|close|read|write|stat|access|rename|remove|link|truncate|dup|sync'
CALL_BEFORE='(?:^|[=(,!{};&|?)]|\breturn)'

# Reads ROOT, the patterns and the files (relative to ROOT); prints
# "file:line: what: code" for every finding and exits 1 when there is one.
# Comments, string and character literals (raw strings included) are blanked
# first, keeping every line break so that line numbers stay right.
# shellcheck disable=SC2016
CHECK='
  my ($root, $headers, $distinct, $everyday, $before, @files) = @ARGV;
  my $found = 0;
  for my $rel (@files) {
    open(my $fh, "<", "$root/$rel") or die "$rel: $!\n";
    my $code = do { local $/; <$fh> };
    close $fh;
    my @original = split /\n/, $code, -1;
    $code =~ s{
        (//[^\n]*)
      | (/\*.*?\*/)
      | (R"([^(\s]*)\(.*?\)\4")
      | ("(?:\\.|[^"\\\n])*")
      | (\x27(?:\\.|[^\x27\\\n])*\x27)
    }{
      my $lines = ($& =~ tr/\n//);
      (defined $1 || defined $2 ? " " : "\"\"") . ("\n" x $lines)
    }gsex;
    my $n = 0;
    for my $line (split /\n/, $code, -1) {
      $n++;
      my $hit;
      if ($line =~ /^\s*#\s*include\s*<($headers)>/) { $hit = "includes <$1>"; }
      elsif ($line =~ /\bstd\s*::\s*(?:experimental\s*::\s*)?filesystem\b/) { $hit = "uses std::filesystem"; }
      elsif ($line =~ /\b(?:std\s*::\s*)?(basic_(?:i|o)?fstream|(?:i|o)?fstream|basic_filebuf|filebuf)\b/) { $hit = "uses std::$1"; }
      elsif ($line =~ /\bstd\s*::\s*(rename|fopen|freopen|tmpfile|tmpnam)\s*\(/) { $hit = "calls std::$1"; }
      elsif ($line =~ /(?<![\w:])::\s*($distinct|$everyday)\s*\(/) { $hit = "calls ::$1"; }
      elsif ($line =~ /$before\s*($distinct)\s*\(/) { $hit = "calls $1"; }
      next unless $hit;
      (my $shown = $original[$n - 1]) =~ s/^\s+//;
      print "$rel:$n: $hit: $shown\n";
      $found = 1;
    }
  }
  exit($found ? 1 : 0);
'

is_exempt() {
  local rel="$1" pattern
  for pattern in "${EXEMPT[@]}"; do
    # shellcheck disable=SC2053
    [[ "$rel" == $pattern ]] && return 0
  done
  return 1
}

check_tree() {
  local root="$1" prune=() name rel files=()
  for name in "${PRUNE[@]}"; do prune+=(-path "$root/$name" -prune -o); done
  while IFS= read -r -d '' file; do
    rel="${file#"$root"/}"
    is_exempt "$rel" || files+=("$rel")
  done < <(find "$root" "${prune[@]}" -type f -regex "$EXTENSIONS" -print0 | sort -z)
  if ((${#files[@]})) &&
     ! perl -e "$CHECK" "$root" "$HEADERS" "$DISTINCT" "$EVERYDAY" "$CALL_BEFORE" "${files[@]}"; then
    echo "check_os_calls: file-system calls outside platform/ and src/host/; use platform::FileSystem" >&2
    return 1
  fi
  echo "check_os_calls: no direct file-system calls outside platform/ and src/host/ (${#files[@]} files)"
}

# Lays out small trees and checks that each is judged as expected.
self_test() {
  local dir failures=0
  dir="$(mktemp -d "${TMPDIR:-/tmp}/check-os-calls-XXXXXX")"
  trap 'rm -rf -- "$dir"' RETURN

  # label | code line | expected (flag / pass)
  local cases=(
    "global_open|int fd = ::open(p, 0);|flag"
    "global_stat_in_condition|if (::stat(p, &st) == 0) return;|flag"
    "lstat_in_condition|if (lstat(p, &st) == 0) return;|flag"
    "statement_unlink|unlink(p);|flag"
    "cast_fsync|(void)::fsync(fd);|flag"
    "unqualified_fsync_after_cast|(void)fsync(fd);|flag"
    "global_read|auto n = ::read(fd, buf, 4);|flag"
    "returned_renameat2|return renameat2(a, b, c, d, 0);|flag"
    "opendir_assigned|DIR* d = opendir(p);|flag"
    "ifstream|std::ifstream in(path);|flag"
    "filesystem_alias|namespace fs = std::filesystem;|flag"
    "fcntl_header|#include <fcntl.h>|flag"
    "fopen|FILE* f = fopen(p, \"r\");|flag"
    "std_rename|std::rename(a, b);|flag"
    "member_call|auto h = fs.open_file_at(dir, name, Access::kRead);|pass"
    "arrow_call|n = file->read(buffer);|pass"
    "member_named_open|auto h = layer.open(path);|pass"
    "own_member_write|write(line);|pass"
    "declaration|Result<Handle> open(const std::string& path);|pass"
    "declaration_of_distinct_name|Result<void> fsync(const Handle& file);|pass"
    "qualified_member|Result<void> Journal::write(const Event& e) {|pass"
    "comment|// we never call open(p) here|pass"
    "block_comment|/* stat(p, &st) */ int x = 0;|pass"
    "string_literal|const char* s = \"unlink(p)\";|pass"
    "raw_string|const char* s = R\"(rename(a, b))\";|pass"
    "remove_algorithm|v.erase(std::remove(v.begin(), v.end(), 0), v.end());|pass"
    "word_inside_name|int reopen_count = reader_read(x);|pass"
    "cstdio_printing|#include <cstdio>|pass"
    "unistd_for_exit|#include <unistd.h>|pass"
    "digit_separator_then_call|int n = 1'000; unlink(p);|flag"
  )
  local entry label code expected got
  for entry in "${cases[@]}"; do
    IFS='|' read -r label code expected <<<"$entry"
    rm -rf "${dir:?}/tree" && mkdir -p "$dir/tree/core/src/x"
    printf '%s\n' "$code" >"$dir/tree/core/src/x/x.cc"
    if check_tree "$dir/tree" >/dev/null 2>&1; then got=pass; else got=flag; fi
    if [ "$got" != "$expected" ]; then
      echo "FAIL $label: expected $expected, got $got: $code"
      failures=$((failures + 1))
    fi
  done

  # Exempt places may call the system; a finding names file and line.
  rm -rf "${dir:?}/tree"
  mkdir -p "$dir/tree/platform/posix" "$dir/tree/src/host" "$dir/tree/bench/b" "$dir/tree/core/src/copy" \
    "$dir/tree/build/dev" "$dir/tree/page/node_modules/x"
  for f in platform/posix/a.cc src/host/b.cc bench/b/c.cc core/src/copy/copy_test.cc \
           core/src/copy/engine_test_support.h build/dev/gen.cc page/node_modules/x/y.c; do
    echo 'int fd = ::open(p, 0);' >"$dir/tree/$f"
  done
  if ! check_tree "$dir/tree" >/dev/null 2>&1; then
    echo "FAIL exempt_paths: an exempt file was flagged"
    failures=$((failures + 1))
  fi
  printf 'int a = 0;\n\nint fd = ::openat(d, n, 0);\n' >"$dir/tree/core/src/copy/copy.h"
  got="$(check_tree "$dir/tree" 2>/dev/null || true)"
  if [ "$got" != "core/src/copy/copy.h:3: calls ::openat: int fd = ::openat(d, n, 0);" ]; then
    echo "FAIL finding_format: got '$got'"
    failures=$((failures + 1))
  fi

  if [ "$failures" -ne 0 ]; then
    echo "check_os_calls self-test: $failures failed"
    return 1
  fi
  echo "check_os_calls self-test: all cases passed"
}

if [ "${1:-}" = "--self-test" ]; then
  self_test
else
  root="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
  check_tree "$root"
fi
