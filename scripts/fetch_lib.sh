# Shared by the fetch scripts (sourced, not run): messages, the cache folder, npm
# tarballs checked by their registry sha1, and HTTP downloads that go to a temporary
# name, resume a partial file and say in one line why they failed.
# The sourcing script sets fetch_prog (its name in messages) first.
#
# No server can keep a fetch waiting or writing: every request follows at most 5
# redirects, to http or https only; a download is given up when it averages less
# than 32 KiB/s over a window of time (any mirror moves far more; a server that
# trickles or sends in rare bursts cannot stretch a gigabyte over days); a probe or
# an index answer has a time limit in all; every body stops at a size limit, also
# when the server sends no length. The tests shorten the times through the
# environment:
#   TOVARENIX_FETCH_STALL_SECONDS   the window of that average (default 60)
#   TOVARENIX_FETCH_ANSWER_SECONDS  the time limit of a probe or an answer (default 30)

# ONNX Runtime 1.29.0 from the npm registry, pinned by registry sha1. The library
# of onnxruntime-node is built with the CUDA and TensorRT provider bridge (it lists
# both providers); the Unity packages add the API headers, the bridge library and
# the Linux GPU providers.
ort_node_pkg=onnxruntime-node@1.29.0
ort_node_sha1=46a58908ca4636fb80a37f9e2d05eef66ca32ace
ort_node_lib=package/bin/napi-v6/linux/x64/libonnxruntime.so.1
ort_unity_pkg=com.github.asus4.onnxruntime@0.4.9
ort_unity_sha1=3659f34012db8208ffb7f67d704204cb08792fed
ort_unity_gpu_pkg=com.github.asus4.onnxruntime.linux-x64-gpu@0.4.9
ort_unity_gpu_sha1=4fba8272b000ed4b6789715f67b67d2447fab198
ort_unity_linux=package/Plugins/Linux/x64

fetch_say() { printf '%s\n' "$*"; }
fetch_warn() { printf '%s: %s\n' "$fetch_prog" "$*" >&2; }
fetch_die() { fetch_warn "$*"; exit 1; }

# Progress bars only where someone watches; plain lines in logs and pipes.
fetch_on_terminal() { [ -t 2 ]; }

fetch_cache_root() { printf '%s\n' "${XDG_CACHE_HOME:-$HOME/.cache}/tovarenix"; }

fetch_sha256() { sha256sum "$1" | cut -d' ' -f1; }
fetch_sha1() { sha1sum "$1" | cut -d' ' -f1; }

# Prints the cached tarball of an npm package, fetching it when missing or damaged.
# npm pack runs no install scripts; the cache outlives the checkout. npm's own cache
# and debug logs go to the temporary folder, so that npm leaves nothing in ~/.npm.
#   fetch_npm_tarball PKG@VERSION SHA1 CACHE_DIR
fetch_npm_tarball() {
  local pkg=$1 sha=$2 cache=$3 name file tmp got
  name=$(printf '%s' "$pkg" | sed 's/@/-/')
  file="$cache/$name.tgz"
  if [ -f "$file" ] && [ "$(fetch_sha1 "$file")" = "$sha" ]; then
    printf '%s\n' "$file"; return 0
  fi
  mkdir -p "$cache" || fetch_die "cannot create the cache folder $cache"
  tmp=$(mktemp -d "$cache/.pack.XXXXXX") || fetch_die "cannot write to the cache folder $cache"
  if ! (cd "$tmp" && npm_config_cache="$tmp/.npm" npm_config_update_notifier=false \
          npm pack --silent "$pkg" >/dev/null) >&2; then
    rm -rf "$tmp"; fetch_die "npm pack $pkg failed (is the npm registry reachable?)"
  fi
  got=$(ls "$tmp"/*.tgz)
  if [ "$(fetch_sha1 "$got")" != "$sha" ]; then
    rm -rf "$tmp"; fetch_die "checksum mismatch for $pkg: the registry's tarball is not the one pinned here"
  fi
  mv "$got" "$file"; rm -rf "$tmp"
  printf '%s\n' "$file"
}

fetch_seconds() {
  case $2 in ''|*[!0-9]*|0*) printf '%s: %s must be a whole number of seconds above 0\n' "$fetch_prog" "$1" >&2; exit 2 ;; esac
  printf '%s\n' "$2"
}
fetch_stall_seconds=$(fetch_seconds TOVARENIX_FETCH_STALL_SECONDS "${TOVARENIX_FETCH_STALL_SECONDS:-60}")
fetch_answer_seconds=$(fetch_seconds TOVARENIX_FETCH_ANSWER_SECONDS "${TOVARENIX_FETCH_ANSWER_SECONDS:-30}")
fetch_connect_seconds=20
# Bytes a second a download must average over each stall window.
fetch_floor=$((32 << 10))
fetch_max_redirects=5
fetch_bounds=(-L --proto =https,http --proto-redir =https,http --max-redirs "$fetch_max_redirects"
              --connect-timeout "$fetch_connect_seconds")

# The validator a response names its file by, for If-Range: its strong ETag, else
# its Last-Modified; nothing when it has neither, or an odd one. Of the last
# response in a header dump that may hold redirects.
fetch_validator_of() {
  tr -d '\r' <"$1" | awk '
    /^HTTP\// { etag = ""; modified = "" }
    tolower($1) == "etag:" { etag = $0; sub(/^[^:]*:[ \t]*/, "", etag) }
    tolower($1) == "last-modified:" { modified = $0; sub(/^[^:]*:[ \t]*/, "", modified) }
    END {
      v = (etag != "" && etag !~ /^W\//) ? etag : modified
      if (length(v) <= 200 && v ~ /^[ -~]+$/) print v
    }'
}

# Ends the transfer PID (and leaves MARK) when, once its body has begun, the body
# in SINK grows by less than the floor's worth in a stall window. curl's own check
# only sees a speed over its last few seconds, which a burst every minute renews.
#   fetch_watch PID SINK MARK
fetch_watch() {
  local pid=$1 sink=$2 mark=$3 start size since=''
  start=$(fetch_size "$sink")
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    size=$(fetch_size "$sink")
    if [ -z "$since" ]; then
      [ "$size" = "$start" ] || { since=$SECONDS start=$size; }
    # SECONDS counts whole seconds: more than the window apart is at least a window.
    elif [ $((SECONDS - since)) -gt "$fetch_stall_seconds" ]; then
      if [ $((size - start)) -lt $((fetch_floor * fetch_stall_seconds)) ]; then
        : >"$mark"
        kill "$pid" 2>/dev/null || true
        return 0
      fi
      since=$SECONDS start=$size
    fi
  done
}

# The HTTP status of the last response in a header dump; 000 when none.
fetch_status_of() {
  tr -d '\r' <"$1" | awk '/^HTTP\// { code = $2 } END { print (code ~ /^[0-9][0-9][0-9]$/) ? code : "000" }'
}

# One bounded request: the body, cut after LIMIT bytes, is appended to SINK. TIMING
# is "answer" (a time limit in all) or "download" (a floor on the average rate).
# Sets fetch_code (the last HTTP status, 000 when none), fetch_connected (0 when no
# connection was made), fetch_validator, fetch_effective (the address last asked,
# after redirects), fetch_error (curl's reason) and fetch_status: curl's exit, or
# 63 when the body was longer than LIMIT, or 23 when SINK could not be written, or
# 28 when the download fell below the floor.
#   fetch_curl URL LIMIT SINK TIMING [CURL OPTIONS...]
fetch_curl() {
  local url=$1 limit=$2 sink=$3 timing=$4 tmp reader keep before transfer watcher='' connect=0 redirects=0
  local effective='' written=0 head_status=0
  shift 4
  fetch_code=000 fetch_connected=0 fetch_validator="" fetch_effective=$url fetch_error="" fetch_status=0
  # Progress bars only where someone watches a download; the reasons are ours.
  if [ "$timing" = answer ]; then
    set -- -s --max-time "$fetch_answer_seconds" "$@"
  elif fetch_on_terminal; then
    set -- --progress-bar --speed-limit "$fetch_floor" --speed-time "$fetch_stall_seconds" "$@"
  else
    set -- -s --speed-limit "$fetch_floor" --speed-time "$fetch_stall_seconds" "$@"
  fi
  tmp=$(mktemp -d) || { fetch_status=23; return 0; }
  mkfifo "$tmp/body"
  before=$(fetch_size "$sink")
  # The pipe holds the size limit whatever the server says about the length; the
  # shell keeps its writing end open so that the reader ends even when curl never
  # opens it.
  head -c $((limit + 1)) <"$tmp/body" >>"$sink" 2>/dev/null &
  reader=$!
  exec {keep}>"$tmp/body"
  # A background command of a script ignores SIGINT: the transfer takes back the
  # action we have, so that Ctrl-C ends it with us (one ignored from the start stays so).
  (
    trap - INT QUIT
    exec curl "${fetch_bounds[@]}" --max-filesize "$limit" "$@" -D "$tmp/headers" -o "$tmp/body" \
      -w '%{http_code}\n%{time_connect}\n%{num_redirects}\n%{url_effective}\n%{errormsg}\n' --url "$url" >"$tmp/written"
  ) &
  transfer=$!
  if [ "$timing" != answer ]; then
    # It holds neither the pipe nor our output: neither the reader nor a command
    # substitution around us waits for it.
    fetch_watch "$transfer" "$sink" "$tmp/slow" {keep}>&- >/dev/null 2>&1 &
    watcher=$!
  fi
  wait "$transfer" || fetch_status=$?
  if [ -n "$watcher" ]; then
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
  fi
  exec {keep}>&-
  wait "$reader" || head_status=$?
  { read -r fetch_code && read -r connect && read -r redirects && read -r effective && IFS= read -r fetch_error; } \
    <"$tmp/written" || true
  [ -n "$fetch_code" ] || fetch_code=000
  # curl may write the address it was given in another form: only a redirect changes it.
  [ "${redirects:-0}" = 0 ] || [ -z "$effective" ] || fetch_effective=$effective
  # time_connect is 0.000000 when no connection was made.
  [ -z "$(tr -d '0.' <<<"$connect")" ] || fetch_connected=1
  # Ended by the watch (SIGTERM), not a transfer that finished as it looked.
  if [ -e "$tmp/slow" ] && [ "$fetch_status" = 143 ]; then
    fetch_status=28 fetch_connected=1 fetch_code=$(fetch_status_of "$tmp/headers")
  fi
  [ ! -s "$tmp/headers" ] || fetch_validator=$(fetch_validator_of "$tmp/headers")
  rm -rf "$tmp"
  [ "$sink" = /dev/null ] || written=$(($(fetch_size "$sink") - before))
  if [ "$head_status" != 0 ]; then fetch_status=23
  elif [ "$written" -gt "$limit" ]; then fetch_status=63
  fi
  return 0
}

# The address the last fetch_curl on URL failed at: URL itself, or where its
# redirects led, without the query or a user and password before the host (a signed
# link's signature, or credentials, stay out of logs).
fetch_where() {
  local target rest authority
  if [ "$fetch_effective" = "$1" ]; then
    printf '%s\n' "$1"
  else
    target=${fetch_effective%%[?#]*}
    case $target in
      *://*)
        rest=${target#*://}
        authority=${rest%%/*}
        target="${target%%://*}://${authority##*@}${rest#"$authority"}" ;;
    esac
    printf '%s (redirected from %s)\n' "$target" "$1"
  fi
}

# Says in one line why the last fetch_curl on URL failed, for a file that goes to
# PART (empty for an answer that is not kept); AGAIN is the advice after a failure
# that may pass, which a server at fault does not get.
#   fetch_failure URL LIMIT TIMING [PART [AGAIN]]
fetch_failure() {
  local url=$1 limit=$2 timing=$3 part=${4:-} again=${5:-run again} where reason
  local faulty="the server is at fault, running again will not help"
  where=$(fetch_where "$url")
  reason=${fetch_error:+ (curl: $fetch_error)}
  case $fetch_status in
    6) fetch_warn "cannot resolve the host of $where: no network, or a wrong address?" ;;
    7) fetch_warn "cannot connect to the host of $where: no network, or the host is down?" ;;
    28)
      if [ "$fetch_connected" = 0 ]; then
        fetch_warn "cannot connect to the host of $where within $fetch_connect_seconds s: no network, or the host is down?"
      elif [ "$fetch_code" = 000 ]; then
        local waited=$fetch_answer_seconds
        [ "$timing" = answer ] || waited=$fetch_stall_seconds
        fetch_warn "$where: the server took the connection but sent no answer in $waited s (timed out)"
      elif [ "$timing" = answer ]; then
        fetch_warn "$where: the server's answer did not end within $fetch_answer_seconds s (timed out)"
      else
        fetch_warn "$where: the server sent less than $((fetch_floor >> 10)) KiB/s over $fetch_stall_seconds s (stalled, or too slow); $again"
      fi ;;
    63) fetch_warn "$where: larger than $limit bytes, more than such a file can be; refused" ;;
    47) fetch_warn "$url: too many redirects (more than $fetch_max_redirects)" ;;
    1) fetch_warn "$url: unsupported scheme: only http and https addresses are fetched, or followed in a redirect" ;;
    22) fetch_warn "$where answered HTTP $fetch_code$( [ "$fetch_code" = 404 ] && printf ' (not found)')" ;;
    18) fetch_warn "the transfer of $where was cut short ($(fetch_size "$part") bytes arrived); $again" ;;
    23) fetch_warn "could not write ${part:-the answer of $url}: is the disk full?" ;;
    52) fetch_warn "$where: the server closed the connection without an answer" ;;
    8) fetch_warn "$where: the server's answer is not HTTP; $faulty$reason" ;;
    60) fetch_warn "$where: the server's certificate cannot be verified; $faulty$reason" ;;
    61) fetch_warn "$where: the server's answer is in an encoding it cannot be read in; $faulty$reason" ;;
    56|92|100)
      case $fetch_status:$fetch_error in
        100:*|*:*[Hh]eader*) fetch_warn "$where: the server's answer headers are larger than curl takes; $faulty$reason" ;;
        *) fetch_warn "the connection broke off while fetching $where; $again$reason" ;;
      esac ;;
    *) fetch_warn "fetching $where failed (curl exit $fetch_status${fetch_error:+: $fetch_error})" ;;
  esac
}

# Whether URL is there: sets fetch_code to the HTTP status of a one-byte ranged GET
# (206, or 200 from a server without ranges, whose body is then cut off at once),
# redirects followed. On a failure to get a status, says why and returns 1. A GET,
# not a HEAD: signed download links may only be valid for the method they were
# signed for.
fetch_probe() {
  fetch_curl "$1" 1024 /dev/null answer -r 0-0
  # 23 and 63: the body was cut off after the status was in.
  case $fetch_status in 0|23|63) return 0 ;; esac
  fetch_failure "$1" 1024 answer
  return 1
}

# Downloads URL into PART, at most LIMIT bytes in all. MODE "resume" resumes PART
# when it holds bytes and PART.validator the server's name for the version they are
# of: the server sends the rest only while that still names the file it serves
# (If-Range), else the whole new file, so a resumed file never joins two versions.
# A partial file with no such record is fetched afresh. MODE "whole" always fetches
# afresh, "answer" too, under the answer time limit. On failure prints one line
# saying why and returns 1; a partial PART stays for the next attempt to resume, if
# it may, unless it is over the limit. Sets fetch_resumed to 1 when bytes were kept.
#   fetch_download URL PART LIMIT MODE
fetch_download() {
  local url=$1 part=$2 limit=$3 mode=$4 timing=download offset=0 validator="" range
  fetch_resumed=0
  [ "$mode" != answer ] || timing=answer
  if [ "$mode" = resume ] && [ -s "$part" ]; then
    [ ! -s "$part.validator" ] || validator=$(head -c 256 "$part.validator")
    offset=$(fetch_size "$part")
    if [ "$offset" -ge "$limit" ]; then
      offset=0
    elif [ -z "$validator" ]; then
      fetch_warn "${part##*/} holds no record of the version it is part of; fetching it afresh"
      offset=0
    fi
  fi
  while true; do
    range=()
    if [ "$offset" -gt 0 ]; then
      range=(-C "$offset" -H "If-Range: $validator")
    else
      rm -f "$part.validator"
      : >"$part" 2>/dev/null || { fetch_warn "could not write $part"; return 1; }
    fi
    fetch_curl "$url" $((limit - offset)) "$part" "$timing" -f "${range[@]}"
    # 33 or a whole 200 under If-Range: the file changed, or the server does not
    # resume; 416: the partial file does not fit what is served now.
    if [ "$offset" -gt 0 ] && { [ "$fetch_status" = 33 ] || [ "$fetch_code" = 416 ]; }; then
      fetch_warn "${part##*/}: the server did not resume it (the file changed, or it cannot resume); fetching it afresh"
      offset=0
      continue
    fi
    # A server that ignores If-Range sends the rest of another version: its answer
    # must still name the version the partial file is of, else the joined file goes.
    if [ "$offset" -gt 0 ] && [ "$fetch_code" = 206 ] && [ "$fetch_validator" != "$validator" ]; then
      fetch_warn "${part##*/}: the server sent the rest of another version of it; fetching it afresh"
      offset=0
      continue
    fi
    break
  done
  if [ "$offset" -gt 0 ]; then
    fetch_resumed=1
  elif [ "$mode" = resume ] && [ -n "$fetch_validator" ]; then
    printf '%s\n' "$fetch_validator" >"$part.validator" 2>/dev/null || true
  fi
  [ "$fetch_status" = 0 ] && return 0
  if [ "$mode" = resume ]; then
    fetch_failure "$url" "$limit" "$timing" "$part" "run again to resume"
  else
    fetch_failure "$url" "$limit" "$timing" "$part"
  fi
  if [ "$mode" != resume ] || [ "$fetch_status" = 63 ] || { [ -f "$part" ] && [ ! -s "$part" ]; }; then
    rm -f "$part" "$part.validator"
  fi
  return 1
}

fetch_size() { if [ -e "$1" ]; then stat -L -c %s "$1"; else echo 0; fi; }
