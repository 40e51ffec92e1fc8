// Pings an IPv4 address with the diagnostics' ICMP probe, one request a
// second like ping(8), and prints the round trip the probe reports for each
// reply together with the wall time of the whole call.
//   kestrin-ping-bench [count] [address] [interval-ms]
#include "services/diag/IcmpProbe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 20;
    const char *address = argc > 2 ? argv[2] : "127.0.0.1";
    const int intervalMs = argc > 3 ? std::atoi(argv[3]) : 1000;

    diag::IcmpProbe probe;
    if (diag::icmpProbeOpen(&probe) != 0)
        return 2;
    std::vector<double> reported;
    std::vector<double> calls;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        diag::EchoReply reply;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = diag::icmpProbePing(&probe, address, &reply, 2000);
        const double callMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!ok) {
            std::printf("seq=? lost\n");
            continue;
        }
        reported.push_back(reply.roundTripMs);
        calls.push_back(callMs);
        std::printf("seq=%u bytes=%u ttl=%u time=%u ms call=%.3f ms\n", reply.sequence, reply.dataBytes, reply.ttl,
                    reply.roundTripMs, callMs);
    }
    diag::icmpProbeRelease(&probe);
    if (reported.empty())
        return 1;
    auto summary = [](const char *name, const std::vector<double> &values) {
        double sum = 0;
        for (double v : values)
            sum += v;
        std::printf("%s min/avg/max = %.3f/%.3f/%.3f ms\n", name, *std::min_element(values.begin(), values.end()),
                    sum / values.size(), *std::max_element(values.begin(), values.end()));
    };
    std::printf("received %zu of %d\n", reported.size(), count);
    summary("probe rtt", reported);
    summary("probe call", calls);
    return 0;
}
