#!/usr/bin/env bash
# Measures the whole-process cost of the release program beside the floor: a
# statically linked C program that makes the same 33 writes and nothing else.
#
# Prints a table of instructions executed (callgrind), median wall time
# (hyperfine) and system calls (strace) for both, with the ratios and the
# targets, and exits 1 if a target is missed.
#
#   bench/startup.sh [runs]     # runs: hyperfine runs per program, default 2000
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-2000}

for tool in valgrind strace hyperfine cc; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    case "$tool" in
      cc) package=gcc ;;
      *) package=$tool ;;
    esac
    echo "installing $package" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >&2
  fi
done

out=build/startup
mkdir -p "$out"
cmake --workflow --preset release >"$out/build.log" 2>&1 || {
  cat "$out/build.log" >&2
  exit 1
}
cc -O2 -static -o "$out/floor" bench/floor.c
floor=$out/floor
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

hyperfine -N --warmup 100 --runs "$runs" --export-csv "$out/hyperfine.csv" \
  "$floor" "$league" >/dev/null 2>&1
# Median wall time in microseconds, by command.
median_us() {
  awk -F, -v cmd="$1" '$1 == cmd { printf "%.0f", $4 * 1e6 }' "$out/hyperfine.csv"
}

floor_instr=$(instructions "$floor")
league_instr=$(instructions "$league")
read -r floor_calls floor_writes < <(syscalls "$floor")
read -r league_calls league_writes < <(syscalls "$league")
floor_us=$(median_us "$floor")
league_us=$(median_us "$league")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { if [ "$1" = 1 ]; then echo met; else echo MISSED; fi; }

instr_ok=$(awk -v a="$league_instr" -v b="$floor_instr" 'BEGIN { print (a <= 1.5 * b) }')
time_ok=$(awk -v a="$league_us" -v b="$floor_us" 'BEGIN { print (a <= 1.15 * b) }')
calls_ok=$(( league_writes == 33 && league_calls - league_writes <= floor_calls - floor_writes + 5 ))

printf '| measure | floor | league | ratio | target | |\n'
printf '|---|---:|---:|---:|---|---|\n'
printf '| instructions (callgrind) | %s | %s | %s | at most 1.5x | %s |\n' \
  "$floor_instr" "$league_instr" "$(ratio "$league_instr" "$floor_instr")" "$(verdict "$instr_ok")"
printf '| wall time, median of %s runs (hyperfine) | %s us | %s us | %s | at most 1.15x | %s |\n' \
  "$runs" "$floor_us" "$league_us" "$(ratio "$league_us" "$floor_us")" "$(verdict "$time_ok")"
printf '| system calls (strace), writes among them | %s (%s) | %s (%s) | %s | 33 writes, others at most floor + 5 | %s |\n' \
  "$floor_calls" "$floor_writes" "$league_calls" "$league_writes" \
  "$(ratio "$league_calls" "$floor_calls")" "$(verdict "$calls_ok")"

[ "$instr_ok" = 1 ] && [ "$time_ok" = 1 ] && [ "$calls_ok" = 1 ]
