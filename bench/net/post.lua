-- wrk script of bench/net_live.sh: a /live POST as a web page sends it.
wrk.method = "POST"
wrk.body = '{"question":"how many apples?","lesson":7}'
wrk.headers["Content-Type"] = "text/plain"
