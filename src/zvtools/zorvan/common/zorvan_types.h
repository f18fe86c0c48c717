// The stage objects of the transcoder. Each stage defines its own record in
// its header below zorvan/common/ (inputs, outputs, filter graphs, decoders,
// hardware devices), with the free function that the final cleanup calls;
// this header only names them, for code that passes them around.
#pragma once

namespace zv {

struct InputFile;
struct InputStream;
struct Decoder;
struct FilterGraph;
struct InputFilter;
struct OutputFilter;
struct OutputFile;
struct OutputStream;
struct HardwareDevice;

}  // namespace zv
