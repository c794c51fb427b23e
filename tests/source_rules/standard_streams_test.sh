#!/usr/bin/env bash
# The standard-streams check against trees of its own: the real src/ passes, and every way of
# printing planted into a copy of a source file is caught, while the same words in comments,
# literals, other names and the start-up file are not. Ends with "N passed, N failed".
set -uo pipefail
check=$1
real_root=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-streams-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0

# expect <caught|clean> <name> <file under src/> <content>
expect() {
  local want=$1 name=$2 file=$3 content=$4
  local root=$scratch/$name
  mkdir -p "$root/src/$(dirname "$file")"
  printf '%s\n' "#include <cstdio>" "namespace tarnwick {" "$content" "}" >"$root/src/$file"
  local out rc
  out=$("$check" "$root" 2>&1)
  rc=$?
  if [[ $want == caught && $rc -eq 1 && $out == *"src/$file:3: "* ]] ||
     [[ $want == clean && $rc -eq 0 && -z $out ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name (wanted $want, exit $rc): $out"
  fi
}

if out=$("$check" "$real_root" 2>&1); then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAILED: the tree itself: $out"
fi

expect caught copy_stop relay/copy.cpp '  void stop() { fprintf(stderr, "COPYSTOP\n"); }'
expect caught std_fprintf relay/copy.cpp 'void f() { std::fprintf(stderr, "x"); }'
expect caught cout app/a.cpp 'void f() { std::cout << "x"; }'
expect caught cerr app/a.hpp 'inline void f() { std::cerr << 1 << std::endl; }'
expect caught clog app/a.cpp 'void f() { std::clog << 1; }'
expect caught wcerr app/a.cpp 'void f() { std::wcerr << L"x"; }'
expect caught bare_cout app/a.cpp 'void f() { cout << "x"; }'
expect caught printf app/a.cpp 'void f() { printf("%d", 1); }'
expect caught std_printf app/a.cpp 'void f() { std::printf("%d", 1); }'
expect caught puts app/a.cpp 'void f() { puts("x"); }'
expect caught perror app/a.cpp 'void f() { perror("open"); }'
expect caught putchar app/a.cpp 'void f() { putchar(10); }'
expect caught fputs_stdout app/a.cpp 'void f() { fputs("x", stdout); }'
expect caught fwrite_stderr app/a.cpp 'void f(const char* p) { fwrite(p, 1, 1, stderr); }'
expect caught fflush app/a.cpp 'void f() { std::fflush(stdout); }'
expect caught write_1 app/a.cpp 'void f() { ::write(1, "x", 1); }'
expect caught write_2 app/a.cpp 'void f() { write(2, "x", 1); }'
expect caught write_fileno app/a.cpp 'void f() { write(STDERR_FILENO, "x", 1); }'
expect caught dprintf app/a.cpp 'void f() { dprintf(2, "x"); }'
expect caught fmt_print app/a.cpp 'void f() { fmt::print("{}", 1); }'
expect caught fmt_println app/a.cpp 'void f() { fmt::println("{}", 1); }'
expect caught fmt_print_stderr app/a.cpp 'void f() { fmt::print(stderr, "{}", 1); }'
expect caught g_printerr shell/gtk/a.cpp 'void f() { g_printerr("x"); }'
expect caught after_a_comment app/a.cpp '/* note */ void f() { puts("x"); }'
expect caught after_a_string app/a.cpp 'void f() { const char* u = "http://x"; puts(u); }'
expect caught template_in app/a.hpp.in 'void f() { puts("@X@"); }'
expect caught other_main app/main.cpp 'void f() { std::cerr << 1; }'

expect clean line_comment relay/copy.cpp '// never fprintf(stderr, ...) here; std::cout is not ours'
expect clean block_comment relay/copy.cpp '/* std::cerr << x;
   printf("x"); */'
expect clean string relay/copy.cpp 'const char* s = "std::cout << printf(\"x\") stderr";'
expect clean raw_string relay/copy.cpp 'const char* s = R"x(puts("y") std::cerr)x";'
expect clean char_literal relay/copy.cpp "const char q = '\"'; const char* s = \"puts(1)\";"
expect clean snprintf app/a.cpp 'void f(char* b) { std::snprintf(b, 4, "%d", 1); }'
expect clean fprintf_file app/a.cpp 'void f(FILE* out) { std::fprintf(out, "x"); }'
expect clean fmt_print_file app/a.cpp 'void f(FILE* out) { fmt::print(out, "{}", 1); }'
expect clean write_fd app/a.cpp 'void f(int fd) { ::write(fd, "x", 1); write(fd_, "x", 12); }'
expect clean other_names app/a.cpp 'int couts = 0; int my_stderr_count = 0; void logger_puts_x();'
expect clean digit_separator app/a.cpp "constexpr int n = 1'000; const char* s = \"x\";"
expect clean start_up main.cpp 'int main() { std::fprintf(stderr, "error while building Tarnwick\n"); }'

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
