#!/usr/bin/env bash
# Measures the whole-process cost of the release program beside the floor,
# bench/floor.c: a C program linked as the release program is that makes the
# same writes and the same close of standard output, and nothing else. The
# wall time is also held against the same floor linked plainly -static,
# whichever of the two starts faster with this toolchain.
#
# Prints a table of instructions executed (callgrind), system calls (strace)
# and median wall time (hyperfine) for both, with what the program spends
# above the floor and the targets, and exits 1 if a target is missed.
#
#   bench/startup.sh [runs]
#   bench/startup.sh --no-timing
#
# The runs are the timed runs, which --no-timing leaves out, so the two are
# refused together; so is anything else, with status 2. What each does is
# in `usage` below.
#
# Both programs run with an empty environment: the C library's start-up reads
# the environment, so its size would move both counts, whoever runs this.
#
# Builds the release and bench presets. Needs cmake, ninja-build, g++,
# libbenchmark-dev, valgrind, strace and, for the wall time, hyperfine; it
# installs nothing and says what is missing. Each measuring tool runs from
# where it was found on PATH; if one fails, its output is shown and the
# script exits 1. Its files go to build/startup.
set -euo pipefail
# A failure inside $(...) ends the script too.
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
# Started with an empty environment, bash has a PATH of its own that it does
# not export, and cmake cannot find its modules without one. That default
# ends in ".", the current directory: the system's directories stand in.
if [[ $(declare -p PATH) != "declare -x"* ]]; then
  export PATH=/usr/local/bin:/usr/bin:/bin
fi

usage_line() { echo "usage: bench/startup.sh [runs] | --no-timing"; }
usage() {
  usage_line
  cat <<'USAGE'
Measures the release program's start-up beside the floor, a C program that
makes the same writes and close: instructions (callgrind), system calls
(strace) and the median wall time (hyperfine). Exits 1 if a target is missed.
  --no-timing  leave out the wall time, the one measure that depends on the
               machine's load; what remains is the same from run to run
  runs         hyperfine runs per program (a positive number; default 2000)
  -h, --help   show this and exit
USAGE
}
# Refuses the command line, saying why, with status 2.
refuse() {
  echo "bench/startup.sh: $1" >&2
  usage_line >&2
  echo "bench/startup.sh --help says more" >&2
  exit 2
}

timing=true
runs=
for arg in "$@"; do
  case $arg in
    --no-timing) timing=false ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      if [[ -n $runs || ! $arg =~ ^[1-9][0-9]*$ ]]; then
        refuse "unexpected argument: $arg"
      fi
      runs=$arg
      ;;
  esac
done
if ! $timing && [[ -n $runs ]]; then
  refuse "$runs: the runs are timed runs, which --no-timing leaves out"
fi
runs=${runs:-2000}

# The path of each tool found, by name.
declare -A tool=()
missing=()
need() {
  local path
  if path=$(type -P "$1"); then tool[$1]=$path; else missing+=("$2"); fi
}
need cmake cmake
need ninja ninja-build
need g++ g++
# The bench preset, which builds the floor, finds Google Benchmark.
[ -e /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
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
    cmake --build --preset bench --target floor floor_static
} >"$out/build.log" 2>&1; then
  cat "$out/build.log" >&2
  exit 1
fi
floor=build/bench/bench/floor
floor_static=build/bench/bench/floor_static
league=build/release/app/league

if ! cmp -s <("$floor") <("$league"); then
  echo "the floor and the program print different bytes" >&2
  exit 1
fi

# The targets. The instructions the program spends above the floor are its
# own cost, the same in any environment; the ratio is shown for information.
# The target above the floor sits between what the program spends above it
# with each toolchain of bench/README.md and what it spends with a
# regression of about 6,300 instructions (main rendering a second sample
# league and dropping it), so that each toolchain passes the program and
# fails that regression. It moves with the sample league: a sixth team adds
# about 2,500, so a change to the sample is measured again (bench/README.md)
# and the target set anew the same way.
# The program makes the floor's writes and closes, no more and no fewer; the
# floor prints the same bytes, which is checked above.
max_instructions_above=23500
max_other_calls_above=5
max_time_ratio=1.15

# Says that measuring <what> failed and why, shows the log the tool left,
# and exits 1.
#   measure_failed <what> <why> <log>
measure_failed() {
  echo "bench/startup.sh: measuring $1: $2:" >&2
  cat "$3" >&2
  exit 1
}

# Runs the measuring tool <name>, as found by `need`, with an empty
# environment: its standard output (and the measured program's) discarded,
# its error output (and the program's) kept in $out/<name>.log. If the tool
# fails, reports it with `measure_failed`.
#   measure <what> <name> <argument>...
measure() {
  local what=$1 name=$2
  shift 2
  local log="$out/$name.log" status=0
  env -i "${tool[$name]}" "$@" >/dev/null 2>"$log" || status=$?
  if [ "$status" != 0 ]; then
    measure_failed "$what" "${tool[$name]} failed with status $status" "$log"
  fi
}

# Instructions executed by the whole process, start-up included.
instructions() {
  local what="the instructions of $1" count
  measure "$what" valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1"
  count=$(awk '/Collected :/ { print $NF }' "$out/valgrind.log")
  if [ -z "$count" ]; then
    measure_failed "$what" "valgrind printed no count" "$out/valgrind.log"
  fi
  echo "$count"
}

# "<all system calls> <writes> <closes>" made by the process.
syscalls() {
  measure "the system calls of $1" strace -f -c -o "$out/strace.txt" "$1"
  awk '$NF == "total" { total = $4 } $NF == "write" { writes = $4 } $NF == "close" { closes = $4 }
       END { print total, writes + 0, closes + 0 }' "$out/strace.txt"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { if [ "$1" = 1 ]; then echo met; else echo MISSED; fi; }
row() { printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$@"; }

floor_instr=$(instructions "$floor")
league_instr=$(instructions "$league")
# Each measure is taken in a command substitution, whose failure ends the
# script; a process substitution's would go unnoticed.
floor_syscalls=$(syscalls "$floor")
league_syscalls=$(syscalls "$league")
read -r floor_calls floor_writes floor_closes <<<"$floor_syscalls"
read -r league_calls league_writes league_closes <<<"$league_syscalls"
floor_others=$((floor_calls - floor_writes - floor_closes))
league_others=$((league_calls - league_writes - league_closes))
instr_ok=$((league_instr - floor_instr <= max_instructions_above))
calls_ok=$((league_writes == floor_writes && league_closes == floor_closes &&
  league_others - floor_others <= max_other_calls_above))

row measure floor league 'above floor' ratio target ''
row --- ---: ---: ---: ---: --- ---
row 'instructions (callgrind)' "$floor_instr" "$league_instr" "$((league_instr - floor_instr))" \
  "$(ratio "$league_instr" "$floor_instr")" "at most $max_instructions_above above the floor" \
  "$(verdict "$instr_ok")"
row 'system calls (strace): all (writes, closes)' \
  "$floor_calls ($floor_writes, $floor_closes)" "$league_calls ($league_writes, $league_closes)" \
  "$((league_calls - floor_calls))" "$(ratio "$league_calls" "$floor_calls")" \
  "the floor's writes and closes, others at most $max_other_calls_above above the floor" \
  "$(verdict "$calls_ok")"

time_ok=1
if "$timing"; then
  measure "the wall time of $floor, $floor_static and $league" hyperfine -N --warmup 100 \
    --runs "$runs" --export-csv "$out/hyperfine.csv" "$floor" "$floor_static" "$league"
  # Median wall time in microseconds, by command.
  median_us() {
    awk -F, -v cmd="$1" '$1 == cmd { printf "%.0f", $4 * 1e6 }' "$out/hyperfine.csv"
  }
  # The faster of the floor's two links.
  floor_us=$(median_us "$floor")
  floor_static_us=$(median_us "$floor_static")
  fastest_us=$((floor_us < floor_static_us ? floor_us : floor_static_us))
  league_us=$(median_us "$league")
  time_ok=$(awk -v a="$league_us" -v b="$fastest_us" -v max="$max_time_ratio" \
    'BEGIN { print (a <= max * b) }')
  row "wall time, median of $runs runs (hyperfine)" \
    "$floor_us us (-static: $floor_static_us us)" "$league_us us" "$((league_us - fastest_us)) us" \
    "$(ratio "$league_us" "$fastest_us")" "at most ${max_time_ratio}x the faster floor" \
    "$(verdict "$time_ok")"
fi

[ "$instr_ok" = 1 ] && [ "$calls_ok" = 1 ] && [ "$time_ok" = 1 ]
