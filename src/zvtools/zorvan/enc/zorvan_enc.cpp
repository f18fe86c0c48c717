// Stand-in until encoders exist: no output stream has an encoder to share.
#include "zvtools/zorvan/enc/zorvan_enc.h"

extern "C" {
#include <libavutil/error.h>
}

namespace zv {

int share_encoder_output(Encoder*) { return AVERROR(ENOSYS); }

}  // namespace zv
