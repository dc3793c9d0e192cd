# Events: GET / (the challenge page) with NATS on against NATS off, one wrk
# run each, alternating, median of $rounds. With NATS on every page view
# publishes one event to a local nats-server, and natscount drains the subject
# during each run and counts what arrived. Every answered request must have
# given exactly one event: the count is checked against the service's access
# log. wrk's own "requests in" count leaves out the requests still in flight
# when it stops (at most one per connection), which the service answered and
# published all the same. Sourced by bench/run.
nats_bench() {
  local site="$work/nats-site" target="/?r=https%3A%2F%2Fshop.example.com%2Fcart%3Fitem%3D12"
  local nats_port off_port on_port counter before
  local off=() on=() events=0 answered=0 completed=0 failed=0
  if [ ! -x "$build/natscount" ]; then
    row "NATS events: $build/natscount is missing" "-" "build it"
    return
  fi
  cp -r "$top/site" "$site"

  nats_port=$(free_port)
  nats-server -a 127.0.0.1 -p "$nats_port" > "$work/nats-server.log" 2>&1 &
  pids+=($!)
  off_port=$(free_port)
  "$build/captcha" -base-dir "$site" -listen 127.0.0.1 -port "$off_port" \
    > "$work/nats-off.access" 2> "$work/nats-off.err" &
  pids+=($!)
  wait_port "$nats_port"
  on_port=$(free_port)
  "$build/captcha" -base-dir "$site" -listen 127.0.0.1 -port "$on_port" \
    -nats-url "nats://127.0.0.1:$nats_port" > "$work/nats-on.access" 2> "$work/nats-on.err" &
  pids+=($!)
  wait_port "$off_port"
  wait_port "$on_port"

  for _ in $(seq "$rounds"); do
    wrk -t1 -c64 -d"$duration" "http://127.0.0.1:$off_port$target" > "$work/nats-wrk.txt"
    off+=("$(awk '/Requests\/sec/ {print $2}' "$work/nats-wrk.txt")")
    failed=$((failed + $(awk '/Non-2xx/ {n += $NF} END {print n + 0}' "$work/nats-wrk.txt")))

    "$build/natscount" "nats://127.0.0.1:$nats_port" captcha > "$work/natscount.txt" \
      2>> "$work/natscount.err" &
    counter=$!
    pids+=("$counter")
    for _ in $(seq 100); do
      grep -qs ready "$work/natscount.txt" && break
      sleep 0.1
    done
    if ! grep -qs ready "$work/natscount.txt"; then
      row "NATS events: natscount did not subscribe" "-" "see $work/natscount.err"
      return
    fi
    before=$(wc -l < "$work/nats-on.access")
    wrk -t1 -c64 -d"$duration" "http://127.0.0.1:$on_port$target" > "$work/nats-wrk.txt"
    on+=("$(awk '/Requests\/sec/ {print $2}' "$work/nats-wrk.txt")")
    failed=$((failed + $(awk '/Non-2xx/ {n += $NF} END {print n + 0}' "$work/nats-wrk.txt")))
    completed=$((completed + $(awk '/requests in/ {print $1}' "$work/nats-wrk.txt")))
    # natscount prints its count once nothing has arrived for half a second.
    kill -TERM "$counter" 2>/dev/null || true
    wait "$counter" || true
    events=$((events + $(tail -n 1 "$work/natscount.txt")))
    answered=$((answered + $(wc -l < "$work/nats-on.access") - before))
  done

  local off_median on_median
  off_median=$(median "${off[@]}")
  on_median=$(median "${on[@]}")
  row "GET / challenge page, NATS off: req/s (median)" "$off_median" ""
  row "GET / challenge page, NATS on: req/s (median)" "$on_median" ""
  row "GET /: NATS on / NATS off" "$(ratio "$on_median" "$off_median")" ">= 0.90x"
  local r rounds_off="" rounds_on=""
  for r in "${off[@]}"; do rounds_off+="${r%.*} "; done
  for r in "${on[@]}"; do rounds_on+="${r%.*} "; done
  row "  NATS off, each round (req/s)" "${rounds_off% }" ""
  row "  NATS on, each round (req/s)" "${rounds_on% }" ""
  row "NATS on: events received / requests answered" "$events / $answered" "equal"
  row "NATS on: requests wrk completed (rest in flight)" "$completed" "<= answered"
  row "GET /: answers other than 2xx (all rounds)" "$failed" "0"
}
nats_bench
