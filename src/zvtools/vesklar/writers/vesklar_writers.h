// Escaping functions of the prober's writer kinds. Each appends the escaped
// form of src to dst and returns dst->str; kept apart so they can be
// checked on their own.
#pragma once

#include <cstddef>

extern "C" {
#include <libavutil/bprint.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "zvtools/base/zv_common.h"

namespace zv {

// The AVClass of a writer kind's private option record, named after it.
constexpr AVClass make_writer_class(const char* name, const AVOption* options) {
    return make_log_class(name, av_default_item_name, options);
}

// The two places escaped text goes: the Writer's output (put_data) and an
// AVBPrint, for the escaping functions below. Each escaping function hands
// over the runs of characters that need no escape in one piece.
struct BPrintSink {
    AVBPrint* bp;
    void operator()(const char* data, size_t size) const {
        av_bprint_append_data(bp, data, static_cast<unsigned>(size));
    }
};

// compact/csv "c": \b \f \n \r as letters, backslash doubled, the separator
// preceded by a backslash.
const char* c_escape_str(AVBPrint* dst, const char* src, char sep);
// compact/csv "csv": quoted, with quotes doubled, when the text holds the
// separator, a double quote, a newline or a carriage return.
const char* csv_escape_str(AVBPrint* dst, const char* src, char sep);
// flat keys: every character but ASCII letters and digits becomes '_'.
const char* flat_escape_key_str(AVBPrint* dst, const char* src);
// flat values: \ " ` $ preceded by a backslash, newline and CR as \n \r.
const char* flat_escape_value_str(AVBPrint* dst, const char* src);
// ini keys and values.
const char* ini_escape_str(AVBPrint* dst, const char* src);
// json strings.
const char* json_escape_str(AVBPrint* dst, const char* src);
// xml attribute values (entities, double quotes escaped).
const char* xml_escape_str(AVBPrint* dst, const char* src);

}  // namespace zv
