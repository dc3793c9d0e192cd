# The challenge page: GET /?r=https://shop.example.com/cart with
# Accept-Language de on the shipped site (query, locale, logo, the event call
# and the template) against nginx serving the same rendered bytes as a static
# file. Both write an access log to a file. Sourced by bench/run.
page_port=$(free_port)
"$build/captcha" -base-dir "$top/site" -listen 127.0.0.1 -port "$page_port" \
  > "$work/page-access.log" 2> "$work/page.err" &
page_pid=$!
pids+=($page_pid)
wait_port "$page_port"

page_url="http://127.0.0.1:$page_port/?r=https://shop.example.com/cart"
static_page_url="http://127.0.0.1:$nginx_port/assets/page.html"
curl -fsS -H 'Accept-Language: de' -o "$work/site/assets/page.html" "$page_url"
# Started by root, nginx's workers run as nobody: they must be able to reach
# the file in the private work directory.
chmod a+rx "$work" "$work/site" "$work/site/assets"
chmod a+r "$work/site/assets/page.html"
# The baseline must be the very page the service renders, in German.
grep -q '<html lang="de">' "$work/site/assets/page.html" || {
  echo "20-page: the service did not render the German page" >&2
  exit 1
}
curl -fsS "$static_page_url" | cmp -s - "$work/site/assets/page.html" || {
  echo "20-page: nginx does not serve the rendered page" >&2
  exit 1
}

page_rps() { wrk -t1 -c64 -d"$duration" -H 'Accept-Language: de' "$1" | awk '/Requests\/sec/ {print $2}'; }
pn=(); pc=()
for _ in $(seq "$rounds"); do
  pn+=("$(page_rps "$static_page_url")")
  pc+=("$(page_rps "$page_url")")
done
pnm=$(median "${pn[@]}"); pcm=$(median "${pc[@]}")
row "challenge page (de): nginx static req/s" "$pnm" ""
row "challenge page (de): captcha req/s" "$pcm" ""
row "challenge page: captcha / nginx" "$(ratio "$pcm" "$pnm")" ">= 0.70x"
