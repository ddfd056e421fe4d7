#!/usr/bin/env bash
# Whole runs of the tovarenix executable, timed from what it prints.
#   usage: bench/run_bench.sh [BUILD_DIR]   (default: build-host, else build)
#
# 1. Throughput: 200-frame sequences at 1920x1080 and 3840x2160 in PNG, JPEG and EXR,
#    each matted with the null backend and with the stand-in model set on the cpu.
#    Reported per run: frames per second over the whole run (summary "total:" line)
#    and over the matte stage (rate of the last progress line), and the overlap ratio
#      matte-stage wall / max(read / lanes, compute, postprocess + write)
#    from the "frames:" and "stages:" summary lines: 1.0 means the stages run fully
#    in parallel and the slowest one sets the pace; higher means they wait on each other.
# 2. Memory: peak resident size of 100- vs 1000-frame runs (1080p PNG, null and cpu);
#    the pipeline's queues are bounded, so the two should be within 5 %.
# 3. Real shapes: PNG sequences at 1080p and 2160p on the cpu with the stand-in set at
#    the real graphs' tensor sizes (stand_in_models_real: 116 MB of features and 66 MB
#    of masks a frame), side by side with the small stand-in set and the null backend
#    on the same frames: fps and CPU time per frame, each as a ratio to those peers.
# 4. Real-shape memory: peak resident size of 1000- over 100-frame runs, 1080p and
#    2160p PNG.
# 5. Peer build (only with BENCH_PEER): another build's tovarenix run in turn with this
#    one on the same workloads (both stand-in sets, 1080p PNG, at each --threads value
#    of BENCH_PEER_THREADS, default "0 4"): fps and CPU time per frame as ours / peer,
#    e.g. to weigh a change against the build before it.
# Figures of sections 3-5 are medians over BENCH_REPS runs, with min-max.
#
# Environment: BENCH_JOBS (frame rendering, 4), BENCH_MEMORY_REPS (3), BENCH_REPS (3),
# BENCH_REAL_FRAMES (frames per real-shape throughput run, 50), BENCH_PEER (a build
# folder), BENCH_PEER_THREADS ("0 4"), BENCH_SECTIONS (any of "throughput memory real realmemory peer"; default all,
# peer when BENCH_PEER is set).
#
# Frames are generated once and cached under BUILD_DIR/bench_frames. Not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -ge 1 ]]; then
  build=$(cd "$1" && pwd)
elif [[ -d "$root/build-host" ]]; then
  build="$root/build-host"
else
  build="$root/build"
fi
bin="$build/bin"
models="$build/stand_in_models/models"
real_models="$build/stand_in_models_real/models"
frames_root="$build/bench_frames"
work="$build/bench_runs"
jobs=${BENCH_JOBS:-4}
reps_each=${BENCH_REPS:-3}
real_frames=${BENCH_REAL_FRAMES:-50}
peer_exe=""
if [[ -n "${BENCH_PEER:-}" ]]; then
  peer_exe="$(cd "$BENCH_PEER" && pwd)/bin/tovarenix"
  [[ -x "$peer_exe" ]] || { echo "BENCH_PEER: no $peer_exe" >&2; exit 1; }
fi
sections=${BENCH_SECTIONS:-"throughput memory real realmemory${peer_exe:+ peer}"}
section() { [[ " $sections " == *" $1 "* ]]; }

cmake --build "$build" --target tovarenix tvx_make_frames tvx_stand_in_models >/dev/null
for f in "$bin/tovarenix" "$bin/tvx_make_frames" "$models/vision-encoder.onnx" "$real_models/vision-encoder.onnx"; do
  [[ -e "$f" ]] || { echo "missing $f: build the tovarenix, tvx_make_frames and tvx_stand_in_models targets" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work/home" "$frames_root"
trap 'rm -rf "$work"' EXIT

# ---------------------------------------------------------------------------------
# Sequences. Each is rendered in chunks of 50 frames in parallel; a finished one
# carries a stamp and is reused by later runs.
declare -A size_of=([1080p]="1920 1080" [2160p]="3840 2160")
sequences=()
chunk_jobs=()
for res in 1080p 2160p; do
  for fmt in png jpg exr; do
    dir="$frames_root/${res}_$fmt"
    sequences+=("${res}_$fmt")
    [[ -f "$dir/.complete" ]] && continue
    rm -rf "$dir"
    mkdir -p "$dir"
    for first in 1001 1051 1101 1151; do
      chunk_jobs+=("$dir $fmt 50 ${size_of[$res]} $first")
    done
  done
done
if [[ ${#chunk_jobs[@]} -gt 0 ]]; then
  echo "making ${#chunk_jobs[@]} chunks of 50 frames under $frames_root (once) ..."
  printf '%s\n' "${chunk_jobs[@]}" | xargs -P "$jobs" -L 1 "$bin/tvx_make_frames" >/dev/null
  for s in "${sequences[@]}"; do touch "$frames_root/$s/.complete"; done
fi
# 1000 frames for the memory runs: the 200 PNG frames linked over and over.
for res in 1080p 2160p; do
  dir="$frames_root/${res}_png_x1000"
  [[ -f "$dir/.complete" ]] && continue
  rm -rf "$dir"
  mkdir -p "$dir"
  for ((k = 0; k < 1000; k++)); do
    ln "$frames_root/${res}_png/$(printf 'frame_%05d.png' $((1001 + k % 200)))" \
       "$dir/$(printf 'frame_%05d.png' $((1001 + k)))"
  done
  touch "$dir/.complete"
done
long="$frames_root/1080p_png_x1000"

# ---------------------------------------------------------------------------------
# One run: a clean environment (no ORT_DYLIB_PATH, no TOVARENIX_*), output on a pipe.
# Leaves the tool's standard output in $work/out.txt, its peak RSS (KB) in $peak_kb and
# its CPU time (user + system seconds; "-" without time(1)) in $cpu_s. Options in
# $extra_args are added to the command line.
peak_kb=0
cpu_s=-
extra_args=()
run_tool() {  # run_tool VIDEO_DIR EXT COUNT BACKEND [MODELS_DIR [EXECUTABLE]]
  local video=$1 ext=$2 count=$3 backend=$4 set=${5:-$models} exe=${6:-$bin/tovarenix}
  rm -rf "$work/mattes"
  local cmd=(env -i PATH=/usr/bin:/bin HOME="$work/home"
    "$exe" --network bench -q 0 -g 1 --video "$video" -p "frame_%05d.$ext"
    --outputdir "$work/mattes" --startFrame 1001 --endFrame $((1000 + count))
    --models "$set" --enginecache "$work/cache" --backend "$backend" ${extra_args[@]+"${extra_args[@]}"})
  if [[ -x /usr/bin/time ]]; then
    /usr/bin/time -v -o "$work/time.txt" "${cmd[@]}" >"$work/out.txt" 2>"$work/err.txt" || true
    peak_kb=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time.txt")
    cpu_s=$(awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$work/time.txt")
  else
    cpu_s=-
    # No time(1): poll the high-water mark until the process ends.
    "${cmd[@]}" >"$work/out.txt" 2>"$work/err.txt" &
    local pid=$! hwm=0 v
    while kill -0 "$pid" 2>/dev/null; do
      v=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null || true)
      [[ -n "$v" && "$v" -gt "$hwm" ]] && hwm=$v
      sleep 0.05
    done
    wait "$pid" || true
    peak_kb=$hwm
  fi
  if ! grep -q "^total: " "$work/out.txt"; then
    echo "run failed: $video $backend" >&2
    cat "$work/err.txt" >&2
    exit 1
  fi
}

# Figures of the last run, from the summary lines:
#   frames:  N of M matted, median X ms/frame (compute Cs, read Rs[ across L lanes, so Qs of clock], write Ws)
#   stages:  ..., postprocess P ms per frame
#   total:   Ts — ...
# and the rate of the last progress line ("[2/3] matte N/N 100%  F fps"), shown once
# the stage has run for a second.
figures() {
  awk '
    /^frames: / {
      n = $2
      match($0, /compute [0-9.]+s/); compute = substr($0, RSTART + 8, RLENGTH - 9)
      match($0, /read [0-9.]+s/); read = substr($0, RSTART + 5, RLENGTH - 6)
      lanes = 1
      if (match($0, /across [0-9]+ lanes/)) lanes = substr($0, RSTART + 7, RLENGTH - 13)
      if (match($0, /so [0-9.]+s of clock/)) read = substr($0, RSTART + 3, RLENGTH - 13)
      match($0, /write [0-9.]+s/); write = substr($0, RSTART + 6, RLENGTH - 7)
    }
    /^stages: / {
      match($0, /postprocess [0-9.]+ ms/); pp_ms = substr($0, RSTART + 12, RLENGTH - 15)
      match($0, / preprocess [0-9.]+ ms/); pre_ms = substr($0, RSTART + 12, RLENGTH - 15)
    }
    /^total: / { total = $2; sub(/s$/, "", total) }
    /^\[2\/3\] matte / { fps_line = ($6 == "fps") ? $5 : "" }
    END {
      post = pp_ms * n / 1000 + write
      if (fps_line != "") { wall = n / fps_line; mark = "" } else { wall = total; mark = "<" }
      bound = read; if (compute > bound) bound = compute; if (post > bound) bound = post
      fps_total = total > 0 ? n / total : 0
      ratio = bound > 0 ? sprintf("%s%.2f", mark, wall / bound) : "n/a"
      lane = read + pre_ms * n / 1000 / lanes
      printf "%6.1f %7.1f %8s %7.2f %7.2f %7.2f %7.2f %7s %7.2f\n", total, fps_total,
             (fps_line != "" ? fps_line : "-"), wall, read, compute, post, ratio, lane
    }' "$work/out.txt"
}

# Frames per second of the last run over the whole run, from its summary lines.
run_fps() {
  awk '/^frames: / { n = $2 } /^total: / { t = $2; sub(/s$/, "", t) } END { printf "%.3f\n", (t > 0 ? n / t : 0) }' \
    "$work/out.txt"
}

# "median (min-max)" of the numbers on standard input, one per line.
spread() {
  sort -g | awk -v f="${1:-%.2f}" '{ v[NR] = $1 } END {
    if (NR == 0) { print "n/a"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf f " (" f "-" f ")\n", m, v[1], v[NR] }'
}

# Stores the prompt's features so that no timed run encodes them.
run_tool "$frames_root/1080p_png" png 2 cpu
run_tool "$frames_root/1080p_png" png 2 cpu "$real_models"

if section throughput; then
echo
echo "throughput, 200 frames per run; seconds from the summary lines"
printf '%-12s %-5s %6s %7s %8s %7s %7s %7s %7s %7s %7s\n' sequence backend total fps stagefps \
  matte read/N compute pp+write overlap lane
for s in "${sequences[@]}"; do
  for backend in null cpu; do
    run_tool "$frames_root/$s" "${s#*_}" 200 "$backend"
    printf '%-12s %-7s %s\n' "$s" "$backend" "$(figures)"
  done
done
echo "(fps: frames / total run; stagefps: matte stage only; matte: stage wall, \"<\" when"
echo " the stage took under a second and the run's total stands in; overlap: matte / max(read/N,"
echo " compute, postprocess + write); lane: read/N plus the lanes' resize to the model input as"
echo " the engine counts it (the null engine counts none))"
fi

if section memory; then
echo
# Peak memory depends on how far the lanes happen to read ahead and on where the
# allocator puts the frame buffers, so each figure is the median of a few runs.
reps=${BENCH_MEMORY_REPS:-3}
median_peak() {  # median_peak COUNT BACKEND
  local values=() r
  for ((r = 0; r < reps; r++)); do
    run_tool "$long" png "$1" "$2"
    values+=("$peak_kb")
  done
  printf '%s\n' "${values[@]}" | sort -n | sed -n "$(( (reps + 1) / 2 ))p"
}
echo "peak resident memory, 1080p PNG (median of $reps runs)"
printf '%-7s %12s %12s %8s\n' backend "100 frames" "1000 frames" change
for backend in null cpu; do
  small=$(median_peak 100 "$backend")
  big=$(median_peak 1000 "$backend")
  printf '%-7s %9s KB %9s KB %7s\n' "$backend" "$small" "$big" \
    "$(awk -v a="$small" -v b="$big" 'BEGIN { printf "%+.1f%%", (b - a) * 100 / a }')"
done
fi

# ---------------------------------------------------------------------------------
# Real shapes. Each repetition runs the three peers in turn on the same frames, so a
# change in the machine's load touches all three alike.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.4f\n", a / b }'; }

if section real; then
echo
echo "real-shape stand-in set on the cpu, ${real_frames}-frame PNG runs, median (min-max) of $reps_each"
printf '%-7s %-16s %-22s %-22s %-22s %-22s\n' size "real fps" "real/small fps" "real/null fps" \
  "real cpu ms/frame" "real/small cpu"
for res in 1080p 2160p; do
  fps_real=() fps_rs=() fps_rn=() cpu_real=() cpu_rs=()
  for ((r = 0; r < reps_each; r++)); do
    run_tool "$frames_root/${res}_png" png "$real_frames" cpu "$real_models"
    f_real=$(run_fps) c_real=$cpu_s
    run_tool "$frames_root/${res}_png" png "$real_frames" cpu
    f_small=$(run_fps) c_small=$cpu_s
    run_tool "$frames_root/${res}_png" png "$real_frames" null
    f_null=$(run_fps)
    fps_real+=("$f_real")
    fps_rs+=("$(ratio "$f_real" "$f_small")")
    fps_rn+=("$(ratio "$f_real" "$f_null")")
    if [[ "$c_real" != - ]]; then
      cpu_real+=("$(awk -v c="$c_real" -v n="$real_frames" 'BEGIN { print c * 1000 / n }')")
      cpu_rs+=("$(ratio "$c_real" "$c_small")")
    fi
  done
  printf '%-7s %-16s %-22s %-22s %-22s %-22s\n' "$res" \
    "$(printf '%s\n' "${fps_real[@]}" | spread %.2f)" "$(printf '%s\n' "${fps_rs[@]}" | spread)" \
    "$(printf '%s\n' "${fps_rn[@]}" | spread)" "$(printf '%s\n' "${cpu_real[@]}" | spread %.0f)" \
    "$(printf '%s\n' "${cpu_rs[@]}" | spread)"
done
echo "(fps over the whole run; small: the small stand-in set; cpu: user + system time of the"
echo " process, per frame)"
fi

if section realmemory; then
echo
echo "peak resident memory, real-shape set on the cpu, PNG, median (min-max) of $reps_each"
for res in 1080p 2160p; do
  rss_small=() rss_big=() rss_ratio=()
  for ((r = 0; r < reps_each; r++)); do
    run_tool "$frames_root/${res}_png_x1000" png 100 cpu "$real_models"
    a=$peak_kb
    run_tool "$frames_root/${res}_png_x1000" png 1000 cpu "$real_models"
    b=$peak_kb
    rss_small+=("$a") rss_big+=("$b") rss_ratio+=("$(ratio "$b" "$a")")
  done
  printf '%s: 100 frames %s KB, 1000 frames %s KB, 1000/100 %s\n' "$res" \
    "$(printf '%s\n' "${rss_small[@]}" | spread %.0f)" "$(printf '%s\n' "${rss_big[@]}" | spread %.0f)" \
    "$(printf '%s\n' "${rss_ratio[@]}" | spread %.3f)"
done
fi

if section peer && [[ -n "$peer_exe" ]]; then
echo
echo "this build / $peer_exe, 1080p PNG on the cpu, median (min-max) of $reps_each"
printf '%-7s %-8s %-8s %-22s %-22s %-16s %-16s\n' set frames threads "fps ours/peer" "cpu ours/peer" \
  "ours cpu ms/fr" "peer cpu ms/fr"
run_tool "$frames_root/1080p_png" png 2 cpu "$models" "$peer_exe"  # its own prompt store, if any
for threads in ${BENCH_PEER_THREADS:-0 4}; do
for set in small real; do
  dir=$models n=200
  [[ $set == real ]] && dir=$real_models n=$real_frames
  extra_args=(--threads "$threads")
  fps_r=() cpu_r=() cpu_o=() cpu_p=()
  for ((r = 0; r < reps_each; r++)); do
    # Each goes first every other time, so that neither always inherits the other's
    # page cache and allocator state.
    for who in $( ((r % 2)) && echo "ours peer" || echo "peer ours"); do
      if [[ $who == peer ]]; then
        run_tool "$frames_root/1080p_png" png "$n" cpu "$dir" "$peer_exe"
        f_peer=$(run_fps) c_peer=$cpu_s
      else
        run_tool "$frames_root/1080p_png" png "$n" cpu "$dir"
        f_ours=$(run_fps) c_ours=$cpu_s
      fi
    done
    fps_r+=("$(ratio "$f_ours" "$f_peer")")
    if [[ "$c_ours" != - ]]; then
      cpu_r+=("$(ratio "$c_ours" "$c_peer")")
      cpu_o+=("$(awk -v c="$c_ours" -v n="$n" 'BEGIN { print c * 1000 / n }')")
      cpu_p+=("$(awk -v c="$c_peer" -v n="$n" 'BEGIN { print c * 1000 / n }')")
    fi
  done
  extra_args=()
  printf '%-7s %-8s %-8s %-22s %-22s %-16s %-16s\n' "$set" "$n" "$threads" \
    "$(printf '%s\n' "${fps_r[@]}" | spread)" "$(printf '%s\n' "${cpu_r[@]}" | spread)" \
    "$(printf '%s\n' "${cpu_o[@]}" | spread %.0f)" "$(printf '%s\n' "${cpu_p[@]}" | spread %.0f)"
done
done
echo "(threads: --threads; 0 lets the runtime choose)"
fi
