// Encoders: one per encoded output stream, each a scheduler node with its own
// thread.
#pragma once

namespace zv {

struct Encoder;

// Makes the encoder attach its codec parameters to its first packet (for a
// loopback decoder) and returns its scheduler index, or a negative error.
// Main thread, before the scheduler starts.
int share_encoder_output(Encoder* enc);

}  // namespace zv
