// Attachment streams from -attach files: the whole file becomes the
// stream's extradata.
#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/mem.h>
}

#include "zvtools/zorvan/common/zorvan_support.h"
#include "zvtools/zorvan/mux/zorvan_mux_init_internal.h"

namespace zv {

namespace {

// Extradata must be followed by this much zeroed padding.
constexpr int kPadding = AV_INPUT_BUFFER_PADDING_SIZE;

// Closes the input on every way out of read_attachment. A failed open leaves pb null, which
// avio_closep accepts.
struct IoCloser {
    AVIOContext* pb = nullptr;
    ~IoCloser() { avio_closep(&pb); }
};

// On success the caller owns *pdata, a buffer from av_malloc; on failure neither output is set.
int read_attachment(OutputFile* of, const char* path, uint8_t** pdata, int* psize) {
    IoCloser io;
    int ret = avio_open2(&io.pb, path, AVIO_FLAG_READ, &interrupt_callback, nullptr);
    if (ret < 0) {
        av_log(of, AV_LOG_FATAL, "Could not open attachment file %s.\n", path);
        return ret;
    }
    const int64_t len = avio_size(io.pb);
    if (len <= 0) {
        av_log(of, AV_LOG_FATAL, "Could not get size of the attachment %s.\n", path);
        // A negative length is itself the error code, but an empty file has none and gets
        // AVERROR_INVALIDDATA.
        return len ? static_cast<int>(len) : AVERROR_INVALIDDATA;
    }
    // extradata_size is an int, and the length plus padding must not exceed INT_MAX either.
    if (len > INT_MAX - kPadding) {
        av_log(of, AV_LOG_FATAL, "Attachment %s too large.\n", path);
        return AVERROR(ERANGE);
    }
    auto* data = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(len) + kPadding));
    if (!data)
        return AVERROR(ENOMEM);
    memset(data + len, 0, kPadding);
    ret = avio_read(io.pb, data, static_cast<int>(len));
    // A short read counts as a failure too and is returned as EIO.
    if (ret < 0 || ret != len) {
        if (ret < 0)
            av_log(of, AV_LOG_FATAL, "Error reading attachment file %s: %s\n", path, err_str(ret).c_str());
        else
            av_log(of, AV_LOG_FATAL, "Could not read all %lld bytes for attachment file %s\n",
                   static_cast<long long>(len), path);
        av_free(data);
        return ret < 0 ? ret : AVERROR(EIO);
    }
    *pdata = data;
    *psize = static_cast<int>(len);
    return 0;
}

int add_attachment(OutputFile* of, FileOptions* o, const char* path) {
    uint8_t* data = nullptr;
    int size = 0;
    int ret = read_attachment(of, path, &data, &size);
    if (ret < 0)
        return ret;
    av_log(of, AV_LOG_VERBOSE, "Creating attachment stream from file %s\n", path);
    OutputStream* ost = nullptr;
    ret = add_output_stream(of, o, AVMEDIA_TYPE_ATTACHMENT, nullptr, nullptr, nullptr, &ost);
    if (ret < 0) {
        // Until it is stored in the codec parameters, the buffer belongs to this function.
        av_free(data);
        return ret;
    }
    AVCodecParameters* par = ost->initial_codec_params;
    // From here the codec parameters own the buffer, so the failures below must not free it.
    par->extradata = data;
    par->extradata_size = size;
    // Only the last path component is kept: "fonts/a.ttf" gives "a.ttf".
    const char* slash = strrchr(path, '/');
    ost->attachment_filename = av_strdup(slash ? slash + 1 : path);
    if (!ost->attachment_filename)
        return AVERROR(ENOMEM);
    // A "filename" tag that the stream already has is kept.
    ret = av_dict_set(&ost->stream->metadata, "filename", ost->attachment_filename, AV_DICT_DONT_OVERWRITE);
    return ret < 0 ? ret : 0;
}

}  // namespace

int add_attachments(OutputFile* of, FileOptions* o) {
    // Stops at the first failure; attachments added before it stay in the file.
    for (int i = 0; i < o->nb_attachments; i++) {
        int ret = add_attachment(of, o, o->attachments[i]);
        if (ret < 0)
            return ret;
    }
    return 0;
}

}  // namespace zv
