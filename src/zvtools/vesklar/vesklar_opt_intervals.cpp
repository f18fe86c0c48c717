// -read_intervals: a comma-separated list of [start][%[end]] items.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/parseutils.h>
#include <libavutil/timestamp.h>
}

#include "zvtools/vesklar/vesklar_opt.h"

namespace zv {

namespace {

// Turns the text of -read_intervals into IntervalSpec items and writes such items to the log.
// parse_read_intervals cuts the text at commas, and parse_interval cuts each item at '%' and hands
// the halves to the start and end parsers. The first error travels back up and empties the list,
// so a caller gets every item or none.
std::string seconds_text(int64_t us) { return ts_time_str(us, kTimeBaseQ); }

int parse_interval_start(IntervalSpec* iv, const char* text) {
    if (*text == '+') {
        iv->start_relative = 1;
        text++;
    }
    // The last argument 1 makes av_parse_time read a duration in microseconds: "+01:30" sets
    // start_relative and stores 90000000.
    const int ret = av_parse_time(&iv->start, text, 1);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid interval start specification '%s'\n", text);
        return ret;
    }
    iv->start_given = 1;
    return 0;
}

int parse_interval_end(IntervalSpec* iv, const char* text) {
    iv->end_given = 1;
    if (*text == '+') {
        iv->end_relative = 1;
        text++;
    }
    // A packet count needs both signs, as in "%+#42"; without the plus, the text goes to the time
    // parser.
    if (iv->end_relative && *text == '#') {
        iv->end_in_packets = 1;
        char* tail = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old error would
        // be taken for a bad count.
        errno = 0;
        const long long count = strtoll(text + 1, &tail, 10);
        if (*tail || count < 0 || errno) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid or negative value '%s' for duration number of frames\n",
                   text + 1);
            return AVERROR(EINVAL);
        }
        iv->end = count;
        return 0;
    }
    const int ret = av_parse_time(&iv->end, text, 1);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid interval end/duration specification '%s'\n", text);
        return ret;
    }
    return 0;
}

int parse_interval(IntervalSpec* iv, std::string item) {
    if (item.empty()) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid empty interval specification\n");
        return AVERROR(EINVAL);
    }
    const size_t pct = item.find('%');
    // Without a '%', pct is npos and substr takes the whole item, so "10" is a start with no end.
    const std::string start = item.substr(0, pct);
    if (!start.empty()) {
        const int ret = parse_interval_start(iv, start.c_str());
        if (ret < 0)
            return ret;
    }
    // "10%" has nothing after the sign and stays open-ended.
    if (pct != std::string::npos && pct + 1 < item.size())
        return parse_interval_end(iv, item.c_str() + pct + 1);
    return 0;
}

}  // namespace

void log_interval(const IntervalSpec& iv, int level) {
    av_log(nullptr, level, "id:%d", iv.id);
    if (iv.start_given)
        av_log(nullptr, level, " start:%s%s", iv.start_relative ? "+" : "", seconds_text(iv.start).c_str());
    else
        av_log(nullptr, level, " start:N/A");
    if (iv.end_given) {
        av_log(nullptr, level, " end:%s", iv.end_relative ? "+" : "");
        if (iv.end_in_packets)
            av_log(nullptr, level, "#%lld", static_cast<long long>(iv.end));
        else
            av_log(nullptr, level, "%s", seconds_text(iv.end).c_str());
    } else {
        av_log(nullptr, level, " end:N/A");
    }
    // Ends the line that callers open with their own text, such as "Parsed log interval ".
    av_log(nullptr, level, "\n");
}

int parse_read_intervals(std::vector<IntervalSpec>* intervals, const char* arg) {
    intervals->clear();
    std::string rest = arg;
    for (int id = 0;; id++) {
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        // A fresh item each time keeps the flags of one interval out of the next.
        IntervalSpec iv;
        iv.id = id;
        const int ret = parse_interval(&iv, item);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing read interval #%d '%s'\n", id, item.c_str());
            intervals->clear();
            return ret;
        }
        av_log(nullptr, AV_LOG_VERBOSE, "Parsed log interval ");
        log_interval(iv, AV_LOG_VERBOSE);
        intervals->push_back(iv);
        if (comma == std::string::npos)
            break;
        // After a trailing comma, as in "10%20,", the rest is empty; the next pass refuses it and
        // the whole list fails.
        rest = rest.substr(comma + 1);
    }
    return 0;
}

}  // namespace zv
