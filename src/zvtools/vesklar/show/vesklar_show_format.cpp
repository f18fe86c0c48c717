// Container-level sections: programs, chapters and the format.
#include <cstdio>

#include "zvtools/vesklar/show/vesklar_show.h"

namespace zv {

namespace {

// Walks the program's own index table, so streams come out in the program's order. The section is
// closed after a failure too, which lets print_program close its own section and keep the nesting
// balanced.
int print_program_streams(const ShowContext& ctx, ProbedInput& input, const AVProgram* program) {
    Writer* w = ctx.w;
    AVFormatContext* fmt = input.format_context.get();
    int ret = 0;
    w->begin_section(nullptr, SECTION_ID_PROGRAM_STREAMS);
    for (unsigned k = 0; k < program->nb_stream_indexes && ret >= 0; k++) {
        const unsigned idx = program->stream_index[k];
        // The table holds plain numbers, so the bound has to be tested before they index
        // stream_selected or streams: with three known streams, an index of 3 is skipped.
        // Unselected streams are skipped as well, without ending the list.
        if (idx < static_cast<unsigned>(input.nb_streams()) && ctx.book->stream_selected[idx])
            ret = print_stream(ctx, fmt, static_cast<int>(idx), input.streams[idx], STREAM_IN_PROGRAM);
    }
    w->end_section();
    return ret;
}

int print_program(const ShowContext& ctx, ProbedInput& input, const AVProgram* program) {
    Writer* w = ctx.w;
    w->begin_section(nullptr, SECTION_ID_PROGRAM);
    w->print_integer("program_id", program->id);
    w->print_integer("program_num", program->program_num);
    // Counts the program's whole index table, so it can exceed the number of streams listed below,
    // which leaves out unselected ones.
    w->print_integer("nb_streams", program->nb_stream_indexes);
    w->print_integer("pmt_pid", program->pmt_pid);
    w->print_integer("pcr_pid", program->pcr_pid);
    int ret = 0;
    if (ctx.want.program_tags)
        ret = w->print_tags(program->metadata, SECTION_ID_PROGRAM_TAGS);
    // Failed tags skip the member streams and their error is what the caller gets; unrequested
    // tags leave ret at 0 and the streams follow.
    if (ret >= 0)
        ret = print_program_streams(ctx, input, program);
    w->end_section();
    return ret;
}

int print_chapter(const ShowContext& ctx, const AVChapter* chapter) {
    Writer* w = ctx.w;
    w->begin_section(nullptr, SECTION_ID_CHAPTER);
    w->print_integer("id", chapter->id);
    w->print_rational("time_base", chapter->time_base, '/');
    w->print_integer("start", chapter->start);
    // The same instant as start, converted by the chapter's time base: a start of 1500 at 1/1000
    // is 1.5 seconds.
    w->print_time("start_time", chapter->start, chapter->time_base, 0);
    w->print_integer("end", chapter->end);
    w->print_time("end_time", chapter->end, chapter->time_base, 0);
    int ret = 0;
    if (ctx.want.chapter_tags)
        ret = w->print_tags(chapter->metadata, SECTION_ID_CHAPTER_TAGS);
    w->end_section();
    return ret;
}

}  // namespace

int print_programs(const ShowContext& ctx, ProbedInput& input) {
    Writer* w = ctx.w;
    const AVFormatContext* fmt = input.format_context.get();
    int ret = 0;
    w->begin_section(nullptr, SECTION_ID_PROGRAMS);
    for (unsigned i = 0; i < fmt->nb_programs && ret >= 0; i++) {
        if (const AVProgram* program = fmt->programs[i])
            ret = print_program(ctx, input, program);
    }
    w->end_section();
    return ret;
}

// Like the other lists, the first chapter whose tags fail ends the list and
// fails the run; a later chapter that prints fine must not hide the error.
int print_chapters(const ShowContext& ctx, ProbedInput& input) {
    Writer* w = ctx.w;
    const AVFormatContext* fmt = input.format_context.get();
    int ret = 0;
    w->begin_section(nullptr, SECTION_ID_CHAPTERS);
    for (unsigned i = 0; i < fmt->nb_chapters && ret >= 0; i++)
        ret = print_chapter(ctx, fmt->chapters[i]);
    w->end_section();
    return ret;
}

int print_format(const ShowContext& ctx, ProbedInput& input) {
    Writer* w = ctx.w;
    const AVFormatContext* fmt = input.format_context.get();
    w->begin_section(nullptr, SECTION_ID_FORMAT);
    // A file name that fails validation is reported by the Writer; only tags
    // decide the result here.
    w->print_string("filename", fmt->url, STRING_VALIDATE);
    w->print_integer("nb_streams", fmt->nb_streams);
    w->print_integer("nb_programs", fmt->nb_programs);
    w->print_integer("nb_stream_groups", fmt->nb_stream_groups);
    w->print_string("format_name", fmt->iformat->name, 0);
    if (!ctx.bitexact) {
        if (fmt->iformat->long_name)
            w->print_string("format_long_name", fmt->iformat->long_name, 0);
        else
            w->print_string("format_long_name", "unknown", STRING_OPTIONAL);
    }
    // Container times count microseconds, unlike chapter times, which carry their own base: a
    // duration of 2500000 is 2.5 seconds.
    w->print_time("start_time", fmt->start_time, kTimeBaseQ, 0);
    w->print_time("duration", fmt->duration, kTimeBaseQ, 0);
    // Without an I/O context, or when avio_size returns a negative error, the size is unknown and
    // prints as optional; an empty file's 0 still prints as a value.
    const int64_t size = fmt->pb ? avio_size(fmt->pb) : -1;
    if (size >= 0)
        w->print_value_with_unit("size", size, unit_byte_str);
    else
        w->print_optional("size");
    // Zero means no known rate here, so unlike size it goes to the optional branch.
    if (fmt->bit_rate > 0)
        w->print_value_with_unit("bit_rate", fmt->bit_rate, unit_bit_per_second_str);
    else
        w->print_optional("bit_rate");
    w->print_integer("probe_score", fmt->probe_score);
    int ret = 0;
    if (ctx.want.format_tags)
        ret = w->print_tags(fmt->metadata, SECTION_ID_FORMAT_TAGS);
    w->end_section();
    // The flush comes after the section is closed and also runs when the tags failed, before their
    // error is returned.
    w->flush_output();
    return ret;
}

}  // namespace zv
