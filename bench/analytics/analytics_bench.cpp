// Tracks a run of events into our analytics client, flushes them to the
// local analytics server and encodes the same batches once more without the
// network, printing "key=value" lines for bench/analytics.sh. The batch texts
// go to <work>/batches/ so that the script can run the standard tools on the
// very same bytes.
//
//   kestrin-analytics-bench <server-url> <work-dir> [events]

#include "platform/analytics/BatchEncoder.h"
#include "platform/analytics/Client.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

using platform::analytics::BatchEncoder;
using platform::analytics::Client;
using platform::analytics::ClientOptions;
using platform::analytics::Properties;

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The properties the host registers at initialisation, with typical values.
Properties presetProperties()
{
    Properties preset;
    preset.setString("$os", "Windows");
    preset.setString("$app_version", "3.2.2");
    preset.setString("$device_id", "5f0c3a7e-bench-device");
    preset.setString("$os_version", "10");
    preset.setString("$app_name", "tessalylearning");
    preset.setString("$app_id", "com.tovralab.numberwise");
    preset.setString("kernel_type", "winnt");
    preset.setString("kernel_version", "10.0.19045");
    preset.setString("os_name", "Windows 10 Version 22H2");
    preset.setString("sys_bit", "64");
    preset.setString("cpu_name", "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz");
    preset.setString("cpu_arch", "x86_64");
    preset.setString("screen_name", "\\\\.\\DISPLAY1");
    preset.setInteger("$screen_width", 1920);
    preset.setInteger("$screen_height", 1080);
    preset.setString("display_card", "Intel(R) UHD Graphics 620");
    return preset;
}

// What a course page passes as event data: a small JSON text.
std::string eventData(int i)
{
    std::ostringstream data;
    data << "{\"lesson\":\"L" << (i % 48) << "\",\"page\":" << (i % 17) << ",\"answer\":\"" << (i * 7919 % 1000)
         << "\",\"correct\":" << ((i % 3) ? "true" : "false") << ",\"elapsedMs\":" << (1200 + i % 5000) << "}";
    return data.str();
}

std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() == '{' && line.back() == '}')
            lines.push_back(line);
    }
    return lines;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::cerr << "usage: kestrin-analytics-bench <server-url> <work-dir> [events]\n";
        return 2;
    }
    const std::string url = argv[1];
    const std::string work = argv[2];
    const int events = argc > 3 ? std::stoi(argv[3]) : 10000;
    const std::string staging = work + "/staging.txt";
    std::remove(staging.c_str());
    mkdir((work + "/batches").c_str(), 0755);

    ClientOptions options;
    options.stagingFilePath = staging;
    options.serverUrl = url;
    options.distinctId = "5f0c3a7e-bench-device";
    options.capacity = static_cast<std::uint32_t>(events);
    const std::unique_ptr<Client> client = Client::create(options);
    if (!client)
        return 1;
    client->registerSuperProperties(presetProperties());

    auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> names = {"page_view", "answer_submit", "video_play", "lesson_finish"};
    for (int i = 0; i < events; ++i) {
        Properties properties;
        properties.setString("data", eventData(i));
        client->track(names[static_cast<std::size_t>(i) % names.size()], properties);
    }
    const double trackMs = millisecondsSince(start);

    // The parts the flush will send: the staged records, 30 at a time.
    const std::vector<std::string> records = readLines(staging);
    std::vector<std::vector<std::string>> parts;
    std::size_t textBytes = 0;
    for (std::size_t i = 0; i < records.size(); i += Client::kPartSize) {
        parts.emplace_back(records.begin() + static_cast<std::ptrdiff_t>(i),
                           records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), i + Client::kPartSize)));
        const std::string text = BatchEncoder::batchText(parts.back());
        textBytes += text.size();
        char name[64];
        std::snprintf(name, sizeof name, "/batches/batch-%05zu.json", parts.size());
        std::ofstream(work + name, std::ios::binary) << text;
    }

    start = std::chrono::steady_clock::now();
    const bool flushed = client->flush();
    const double flushMs = millisecondsSince(start);

    // The same parts encoded again, compression and encoding only.
    std::size_t gzipBytes = 0;
    std::size_t bodyBytes = 0;
    start = std::chrono::steady_clock::now();
    for (const std::vector<std::string> &part : parts) {
        std::string compressed;
        BatchEncoder::gzip(BatchEncoder::batchText(part), compressed);
        gzipBytes += compressed.size();
        bodyBytes += BatchEncoder::formBody(compressed).size();
    }
    const double encodeMs = millisecondsSince(start);

    std::cout << "events=" << events << "\n"
              << "staged=" << records.size() << "\n"
              << "parts=" << parts.size() << "\n"
              << "flushed=" << (flushed ? 1 : 0) << "\n"
              << "left=" << client->queueLength() << "\n"
              << "text_bytes=" << textBytes << "\n"
              << "gzip_bytes=" << gzipBytes << "\n"
              << "body_bytes=" << bodyBytes << "\n"
              << "track_ms=" << trackMs << "\n"
              << "flush_ms=" << flushMs << "\n"
              << "encode_ms=" << encodeMs << "\n";
    return flushed ? 0 : 1;
}
