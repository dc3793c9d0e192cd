# ASN filtering: the import of a GeoLite2-shaped archive of realistic size
# (about 500,000 IPv4 and 200,000 IPv6 networks, 80,000 organisations, made
# by asngen) against `unzip -p` of the same archive, the memory of the table,
# and a request through the ASN middleware against one without it. The
# lookup against std::lower_bound is in asndb_bench. Sourced by bench/run.
if [ -x "$build/asngen" ]; then
  mkdir -p "$work/asn"
  "$build/asngen" "$work/asn" > /dev/null
  chmod -R a+rX "$work/asn"
  asn_port=$(free_port)
  (cd "$work/asn" && exec python3 -m http.server "$asn_port" --bind 127.0.0.1) > /dev/null 2>&1 &
  pids+=($!)
  wait_port "$asn_port"

  TIMEFORMAT=%R
  unzip_s=$( { time unzip -p "$work/asn/GeoLite2-ASN-CSV.zip" > /dev/null; } 2>&1 | tail -1)
  asn_gate=$(free_port)
  start_ns=$(date +%s%N)
  ASN_DOWNLOAD_URL="http://127.0.0.1:$asn_port" "$build/captcha" -base-dir "$work/site" \
    -listen 127.0.0.1 -port "$asn_gate" -ignore-asns 13335 -ip-header X-Forwarded-For \
    > /dev/null 2> "$work/asn.err" &
  asn_pid=$!
  pids+=($asn_pid)
  wait_port "$asn_gate" 120
  import_s=$(awk -v a="$start_ns" -v b="$(date +%s%N)" 'BEGIN {printf "%.2f", (b - a) / 1e9}')
  networks=$(sed -n 's/.*ASN database loaded: \([0-9]*\) networks.*/\1/p' "$work/asn.err")
  rss_with=$(rss_kb $asn_pid)
  row "ASN import of ${networks:-?} networks: seconds" "$import_s" ""
  row "ASN import / unzip -p of the archive" "$(awk -v a="$import_s" -v b="$unzip_s" 'BEGIN {printf "%.2fx", a/b}')" "<= 2.50x"
  row "RSS with the table - idle RSS (MB)" "$(awk -v a="$rss_with" -v b="$idle_rss" 'BEGIN {printf "%.1f", (a-b)/1024}')" ""
  row "bytes per network (RSS, names included)" "$(awk -v a="$rss_with" -v b="$idle_rss" -v n="${networks:-1}" 'BEGIN {printf "%.0f", (a-b)*1024/n}')" "report"

  a=(); b=()
  for _ in $(seq "$rounds"); do
    a+=("$(rps "http://127.0.0.1:$captcha_port/assets/file4k.txt")")
    b+=("$(rps "http://127.0.0.1:$asn_gate/assets/file4k.txt")")
  done
  am=$(median "${a[@]}"); bm=$(median "${b[@]}")
  row "static file with the ASN middleware / without" "$(ratio "$bm" "$am")" ">= 0.95x"
fi
