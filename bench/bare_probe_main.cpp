// The least a prober program must do: open the input named on the command
// line and probe its streams, printing nothing. The process-level prober
// benchmark runs it beside vesklar.
extern "C" {
#include <libavformat/avformat.h>
}

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* fmt = nullptr;
    const bool ok = avformat_open_input(&fmt, argv[1], nullptr, nullptr) >= 0 &&
                    avformat_find_stream_info(fmt, nullptr) >= 0;
    avformat_close_input(&fmt);
    return ok ? 0 : 1;
}
