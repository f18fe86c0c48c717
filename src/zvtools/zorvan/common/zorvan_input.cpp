// The input objects' log classes, the process-wide lookup and the final
// statistics and cleanup.
#include "zvtools/zorvan/common/zorvan_input.h"

#include <type_traits>

#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"

namespace zv {

static_assert(std::is_standard_layout_v<InputFile> && std::is_standard_layout_v<InputStream>,
              "log contexts need their AVClass pointer first");

InputFile* input_file_at(int index) {
    if (index < 0 || index >= transcoder.nb_input_files)
        return nullptr;
    return transcoder.input_files[index];
}

}  // namespace zv
