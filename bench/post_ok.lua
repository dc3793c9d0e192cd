-- wrk script: POST a solve to /ok.
wrk.method = "POST"
wrk.body = "g-captcha-response=token&referer=https%3A%2F%2Fshop.example.com%2Fcart"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
