# Shared by the benchmark scripts of bench/ (sourced, not run).

# open_workspace: a scratch folder in $work; at exit the nginx ($NGINX_PID) and
# host ($HOST_PID) a script started are stopped and the folder is removed.
open_workspace() {
    work="$(mktemp -d)"
    NGINX_PID=""
    HOST_PID=""
    trap close_workspace EXIT
}

close_workspace() {
    [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null || true
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}

rcc_tool() {
    local rcc
    rcc="$(command -v rcc || true)"
    for candidate in "$rcc" /usr/lib/qt5/bin/rcc /usr/lib/x86_64-linux-gnu/qt5/bin/rcc; do
        [ -n "$candidate" ] && [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
    echo "rcc not found" >&2
    exit 1
}

# pack_ui <Main.qml> <out.rcc>: a UI package whose entry point is that file.
pack_ui() {
    local dir
    dir="$(mktemp -d)"
    mkdir -p "$dir/common"
    cp "$1" "$dir/common/Main.qml"
    printf '<RCC><qresource prefix="/"><file>common/Main.qml</file></qresource></RCC>\n' > "$dir/ui.qrc"
    (cd "$dir" && "$(rcc_tool)" -binary ui.qrc -o "$2")
    rm -rf "$dir"
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# start_nginx <prefix-dir> <port> <root-dir>: one nginx process (no workers),
# the same single event loop the host has. Sets NGINX_PID.
start_nginx() {
    local prefix="$1" port="$2" www="$3"
    mkdir -p "$prefix/logs"
    cat > "$prefix/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    client_body_temp_path $prefix/body;
    proxy_temp_path $prefix/proxy;
    fastcgi_temp_path $prefix/fastcgi;
    uwsgi_temp_path $prefix/uwsgi;
    scgi_temp_path $prefix/scgi;
    server {
        listen 127.0.0.1:$port;
        root $www;
        location = /fixed {
            default_type text/plain;
            add_header Access-Control-Allow-Origin *;
            return 200 '{\n    "message": "200",\n    "status": "success"\n}\n';
        }
    }
}
CONF
    nginx -p "$prefix" -c "$prefix/nginx.conf" &
    NGINX_PID=$!
    wait_for_port "$port"
}

# host_env <work-dir>: the environment of a host run of its own (folders,
# settings, single-instance keys), offscreen.
host_env() {
    mkdir -p "$1/home" "$1/tmp" "$1/run"
    chmod 700 "$1/run"
    printf '[app]\norganizationDomain=kestrin.bench\n' > "$1/kestrin.ini"
    export HOME="$1/home" TMPDIR="$1/tmp" XDG_RUNTIME_DIR="$1/run" KESTRIN_SETTINGS="$1/kestrin.ini"
    export QT_QPA_PLATFORM=offscreen
    unset XDG_DATA_HOME XDG_CONFIG_HOME DISPLAY WAYLAND_DISPLAY
}

kib_of() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status" 2>/dev/null; }

# pair_stats: reads "host other" lines, one pair of runs each, and prints the
# median, lowest and highest of the host column, of the other column and of
# the per-pair ratio host/other: "mh lo_h hi_h mo lo_o hi_o mr lo_r hi_r".
pair_stats() {
    awk '
        { h[NR] = $1; o[NR] = $2; r[NR] = $1 / $2 }
        function median(a, n,   i, j, t) {
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        END {
            n = NR; mh = median(h, n); mo = median(o, n); mr = median(r, n)
            printf "%.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f\n", mh, h[1], h[n], mo, o[1], o[n], mr, r[1], r[n]
        }'
}
