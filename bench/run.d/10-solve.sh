# Solves: POST /ok against a verification stub that answers at once, and
# 1,000 solves in flight against a stub that answers after 1 s while static
# files keep being served. Sourced by bench/run.
stub_port=$(free_port)
python3 "$top/bench/verify_stub.py" "$stub_port" 0 &
pids+=($!)
slow_port=$(free_port)
python3 "$top/bench/verify_stub.py" "$slow_port" 1 &
pids+=($!)
wait_port "$stub_port"; wait_port "$slow_port"

solve_port=$(free_port)
RECAPTCHA_VERIFY_URL="http://127.0.0.1:$stub_port/v" "$build/captcha" -base-dir "$work/site" \
  -listen 127.0.0.1 -port "$solve_port" -checksum-secret bench > /dev/null 2>&1 &
pids+=($!)
wait_port "$solve_port"
s=()
for _ in $(seq "$rounds"); do
  s+=("$(wrk -t1 -c64 -d"$duration" -s "$top/bench/post_ok.lua" "http://127.0.0.1:$solve_port/ok" | awk '/Requests\/sec/ {print $2}')")
done
sm=$(median "${s[@]}")
row "POST /ok, instant stub: req/s (median)" "$sm" ""
row "POST /ok / static file (cost of the outbound call)" "$(ratio "$sm" "$cm")" "report"

slow_gate=$(free_port)
RECAPTCHA_VERIFY_URL="http://127.0.0.1:$slow_port/v" "$build/captcha" -base-dir "$work/site" \
  -listen 127.0.0.1 -port "$slow_gate" -checksum-secret bench > /dev/null 2>&1 &
pids+=($!)
wait_port "$slow_gate"
idle_static=$(rps "http://127.0.0.1:$slow_gate/assets/file4k.txt")
python3 "$top/bench/inflight.py" "$slow_gate" 1000 > "$work/inflight.txt" &
inflight_pid=$!
sleep 0.2
busy_static=$(wrk -t1 -c64 -d2s "http://127.0.0.1:$slow_gate/assets/file4k.txt" | awk '/Requests\/sec/ {print $2}')
wait "$inflight_pid" || true
read -r done_count took < "$work/inflight.txt"
row "1000 solves in flight (1 s stub): completed" "$done_count" "1000"
row "1000 solves in flight: seconds until all done" "$took" "<= 3"
row "static req/s during them / idle" "$(ratio "$busy_static" "$idle_static")" ">= 0.80x"
