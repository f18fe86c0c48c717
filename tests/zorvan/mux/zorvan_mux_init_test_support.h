// Test support for output-file opening: runs the parse flow in-process on
// generated inputs and keeps what it opened until the end of the test.
#pragma once

#include "support/fixtures.h"
#include "support/log_capture.h"
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zvtools/zorvan/common/zorvan_input.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"
#include "zvtools/zorvan/filter/zorvan_filter.h"
#include "zvtools/zorvan/main/zorvan_main.h"
#include "zvtools/zorvan/common/zorvan_output.h"
#include "zvtools/zorvan/opt/zorvan_opt.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

namespace zvtest {

using namespace zv;

namespace fs = std::filesystem;

// Each test gets its own folder for outputs.
class MuxInit : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zv_mux_init_" + std::to_string(getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        release();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string out(const std::string& name) const { return (dir_ / name).string(); }

    // Runs the parse flow on "zorvan -y -hide_banner" and args, with a new
    // scheduler; what an earlier call opened is released first.
    int open(std::vector<std::string> args) {
        release();
        args.insert(args.begin(), {"zorvan", "-y", "-hide_banner"});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        sch_ = Scheduler::create().release();
        return parse_transcoder_command_line(static_cast<int>(args.size()), argv.data(), sch_);
    }

    OutputFile* of(int i = 0) const {
        return i < transcoder.nb_output_files ? transcoder.output_files[i] : nullptr;
    }
    OutputStream* ost(int i, int file = 0) const {
        OutputFile* f = of(file);
        return f && i < f->nb_streams ? f->streams[i] : nullptr;
    }
    // "<log name> <- <input file>:<input stream>" per output stream.
    std::vector<std::string> stream_map(int file = 0) const {
        std::vector<std::string> v;
        for (int i = 0; of(file) && i < of(file)->nb_streams; i++) {
            const OutputStream* s = ost(i, file);
            std::string src = s->input_stream
                                  ? std::to_string(s->input_stream->file->index) + ":" +
                                        std::to_string(s->input_stream->index)
                                  : "-";
            v.push_back(std::string(s->log_name) + " <- " + src);
        }
        return v;
    }

    // The program's own cleanup of the stage objects, then the scheduler.
    void release() {
        free_stage_objects();
        SchedulerPtr(sch_).reset();
        sch_ = nullptr;
        free_transcoder_settings();
        transcoder.settings = TranscoderSettings{};
    }

    LogCapture log_;
    Scheduler* sch_ = nullptr;
    fs::path dir_;
};

}  // namespace zvtest
