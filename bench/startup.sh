#!/usr/bin/env bash
# Measures the whole-process cost of the release program beside the floor,
# bench/floor.c: a statically linked C program that makes the same 33 writes
# and nothing else.
#
# Prints a table of instructions executed (callgrind), system calls (strace)
# and median wall time (hyperfine) for both, with the ratios and the targets,
# and exits 1 if a target is missed.
#
#   bench/startup.sh [--no-timing] [runs]
#
#   --no-timing  leaves out the wall time, the one measure that depends on
#                the machine's load; what remains is deterministic (CI uses it)
#   runs         hyperfine runs per program, default 2000
#
# Builds the release and bench presets. Needs cmake, ninja-build, g++,
# libbenchmark-dev, valgrind, strace and, for the wall time, hyperfine; it
# installs nothing and says what is missing. Its files go to build/startup.
set -euo pipefail
cd "$(dirname "$0")/.."

timing=true
if [ "${1:-}" = --no-timing ]; then
  timing=false
  shift
fi
runs=${1:-2000}

missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need cmake cmake
need ninja ninja-build
need valgrind valgrind
need strace strace
if "$timing"; then
  need hyperfine hyperfine
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "bench/startup.sh: missing packages: ${missing[*]} (apt-get install ${missing[*]})" >&2
  exit 2
fi

out=build/startup
mkdir -p "$out"
if ! {
  cmake --workflow --preset release &&
    cmake --preset bench &&
    cmake --build --preset bench --target floor
} >"$out/build.log" 2>&1; then
  cat "$out/build.log" >&2
  exit 1
fi
floor=build/bench/bench/floor
league=build/release/app/league

if ! cmp -s <("$floor") <("$league"); then
  echo "the floor and the program print different bytes" >&2
  exit 1
fi

# Instructions executed by the whole process, start-up included.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
    awk '/Collected :/ { print $NF }'
}

# "<all system calls> <writes>" made by the process.
syscalls() {
  strace -f -c -o "$out/strace.txt" "$1" >/dev/null
  awk '$NF == "total" { total = $4 } $NF == "write" { writes = $4 } END { print total, writes }' \
    "$out/strace.txt"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { if [ "$1" = 1 ]; then echo met; else echo MISSED; fi; }

floor_instr=$(instructions "$floor")
league_instr=$(instructions "$league")
read -r floor_calls floor_writes < <(syscalls "$floor")
read -r league_calls league_writes < <(syscalls "$league")
instr_ok=$(awk -v a="$league_instr" -v b="$floor_instr" 'BEGIN { print (a <= 1.5 * b) }')
calls_ok=$((league_writes == 33 && league_calls - league_writes <= floor_calls - floor_writes + 5))

printf '| measure | floor | league | ratio | target | |\n'
printf '|---|---:|---:|---:|---|---|\n'
printf '| instructions (callgrind) | %s | %s | %s | at most 1.5x | %s |\n' \
  "$floor_instr" "$league_instr" "$(ratio "$league_instr" "$floor_instr")" "$(verdict "$instr_ok")"
printf '| system calls (strace), writes among them | %s (%s) | %s (%s) | %s | 33 writes, others at most floor + 5 | %s |\n' \
  "$floor_calls" "$floor_writes" "$league_calls" "$league_writes" \
  "$(ratio "$league_calls" "$floor_calls")" "$(verdict "$calls_ok")"

time_ok=1
if "$timing"; then
  hyperfine -N --warmup 100 --runs "$runs" --export-csv "$out/hyperfine.csv" \
    "$floor" "$league" >/dev/null 2>&1
  # Median wall time in microseconds, by command.
  median_us() {
    awk -F, -v cmd="$1" '$1 == cmd { printf "%.0f", $4 * 1e6 }' "$out/hyperfine.csv"
  }
  floor_us=$(median_us "$floor")
  league_us=$(median_us "$league")
  time_ok=$(awk -v a="$league_us" -v b="$floor_us" 'BEGIN { print (a <= 1.15 * b) }')
  printf '| wall time, median of %s runs (hyperfine) | %s us | %s us | %s | at most 1.15x | %s |\n' \
    "$runs" "$floor_us" "$league_us" "$(ratio "$league_us" "$floor_us")" "$(verdict "$time_ok")"
fi

[ "$instr_ok" = 1 ] && [ "$calls_ok" = 1 ] && [ "$time_ok" = 1 ]
