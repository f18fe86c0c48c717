// Multiview view selection of the decoder: view requests and the decoder
// outputs they get, matching requests against the views a sequence offers,
// and the format callback on a real HEVC decoder context whose exported view
// arrays the test fills in, as the decoder does when it meets a multiview
// sequence (the libraries cannot encode one).
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "support/log_capture.h"
#include "dec_harness.h"
#include "zvtools/base/av_handles.h"
#include "zvtools/zorvan/common/zorvan_decoder.h"
#include "zvtools/zorvan/common/zorvan_state.h"
#include "zvtools/zorvan/dec/zorvan_dec.h"
#include "zvtools/zorvan/dec/zorvan_dec_internal.h"
#include "zvtools/zorvan/sched/zorvan_sched.h"

using namespace zv;

namespace {

constexpr ViewSelector vidx(unsigned v) { return {VIEW_INDEX, v}; }
constexpr ViewSelector vid(unsigned v) { return {VIEW_ID, v}; }
constexpr ViewSelector vpos(unsigned v) { return {VIEW_POSITION, v}; }
constexpr ViewSelector vall() { return {VIEW_ALL, 0}; }
constexpr unsigned kLeft = 1, kRight = 2;  // AVStereo3DView values

using ParametersPtr = std::unique_ptr<AVCodecParameters, FreePP<avcodec_parameters_free>>;

// A registered decoder that is never started; freed with its scheduler.
struct TestDecoder {
    SchedulerPtr owner = Scheduler::create();
    Decoder* dec = nullptr;
    TestDecoder() { EXPECT_EQ(dec_alloc(&dec, owner.get(), false), 0); }
    // The destructor body runs before the members are destroyed, so dec_free still finds the
    // scheduler alive.
    ~TestDecoder() { dec_free(&dec); }
    // Requests each selector in turn; the outputs they got.
    std::vector<int> request(const std::vector<ViewSelector>& selectors) {
        std::vector<int> outputs;
        for (const ViewSelector& vs : selectors) {
            // A fresh zeroed reference for each call keeps the result of one request from passing
            // as the result of the next.
            SchNodeRef src{};
            // The checks here are EXPECT, not ASSERT, because fatal gtest assertions need a
            // function that returns void.
            EXPECT_EQ(dec_request_view(dec, &vs, &src), 0);
            EXPECT_EQ(src.type, SCH_NODE_TYPE_DEC);
            EXPECT_EQ(src.idx, static_cast<unsigned>(dec->sched_index));
            outputs.push_back(static_cast<int>(src.idx_stream));
        }
        return outputs;
    }
};

// ---------------------------------------------------------------- requests

TEST(ViewRequest, EachNewSelectionGetsTheNextOutputAndRepeatsReuseTheirs) {
    TestDecoder t;
    // Traced in order: index 0 gets output 0, index 1 gets 1, and index 0 again gets 0. VIEW_NONE
    // counts as index 0, so it also gets 0. ID 1 is another selection than index 1 and gets 2.
    // VIEW_ALL gets 3 with either value, since its value does not count. The left position gets 4,
    // and index 1 gets its old 1 back.
    EXPECT_EQ(t.request({vidx(0), vidx(1), vidx(0), {VIEW_NONE, 0}, vid(1), vall(), {VIEW_ALL, 7}, vpos(kLeft),
                         vidx(1)}),
              (std::vector<int>{0, 1, 0, 0, 2, 3, 3, 4, 1}));
    SchNodeRef src{};
    ASSERT_EQ(dec_request_view(t.dec, nullptr, &src), 0);  // no selection: view index 0
    EXPECT_EQ(src.idx_stream, 0u);
    // Ten calls were made, but just five selections differ, so repeats must not add entries.
    EXPECT_EQ(t.dec->nb_view_requests, 5);
}

TEST(ViewRequest, SixtyFiveDifferentSelectionsAreTooMany) {
    zvtest::LogCapture log;
    TestDecoder t;
    // IDs 0 to kMaxViewRequests - 1 all differ, so each one takes an entry of its own and the
    // table is exactly full afterwards.
    for (unsigned i = 0; i < kMaxViewRequests; i++)
        t.request({vid(i)});
    SchNodeRef src{};
    const ViewSelector extra = vid(kMaxViewRequests);
    EXPECT_EQ(dec_request_view(t.dec, &extra, &src), AVERROR(ENOSYS));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Too many view specifiers\n"));
    // A full table refuses just new selections. One it already holds still gets its old output,
    // here the last one.
    EXPECT_EQ(t.request({vid(kMaxViewRequests - 1)}), std::vector<int>{kMaxViewRequests - 1});
}

TEST(ViewRequest, ViewsChosenWithViewIdsRefuseSelectorsAndUseTheOnlyOutput) {
    zvtest::LogCapture log;
    const AVCodec* hevc = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    // FFmpeg can be built without this decoder, so its absence skips the test instead of failing
    // it.
    if (!hevc)
        GTEST_SKIP() << "no HEVC decoder";
    ParametersPtr par(avcodec_parameters_alloc());
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_HEVC;
    SchedulerPtr sch = Scheduler::create();
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "view_ids", "0,1", 0);
    DecoderParams p;
    p.codec = hevc;
    p.codec_params = par.get();
    p.time_base = {1, 25};
    Decoder* dec = nullptr;
    // The dictionary is passed by address because opening takes out the entries the decoder
    // accepts, and the count of 0 below relies on that.
    ASSERT_GE(dec_open(&dec, sch.get(), &opts, &p, nullptr), 0);
    EXPECT_EQ(av_dict_count(opts), 0) << "the decoder takes view_ids";
    av_dict_free(&opts);
    EXPECT_TRUE(log.has(AV_LOG_WARNING,
                        "Manually selecting views with -view_ids is not recommended, use view specifiers instead\n"));
    EXPECT_EQ(dec->views_user_set, 1);

    SchNodeRef src{};
    const ViewSelector none{VIEW_NONE, 0};
    // VIEW_NONE asks for nothing in particular, so it does not clash with the user's own choice
    // and is given output 0.
    EXPECT_EQ(dec_request_view(dec, &none, &src), 0);
    EXPECT_EQ(src.idx_stream, 0u);
    const ViewSelector right = vpos(kRight);
    EXPECT_EQ(dec_request_view(dec, &right, &src), AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR,
                        "Manually selecting views with -view_ids cannot be combined with view selection via stream "
                        "specifiers. It is strongly recommended you always use stream specifiers only.\n"));
    // Neither call left an entry behind: the accepted one needs none here, and the refused one
    // must not leave a trace.
    EXPECT_EQ(dec->nb_view_requests, 0);
    dec_free(&dec);
}

// --------------------------------------------------------------- selection

struct SelectCase {
    const char* name;
    // The place in this list is the view index, the value is the view ID. With {0, 3}, index 1 and
    // ID 3 name the same view.
    std::vector<unsigned> ids;
    std::vector<int> positions;  // per view; -1 unknown
    std::vector<ViewSelector> requests;  // request i is output i
    bool xerror;
    int ret;
    // Bit i is set when output i receives the view, so 3 means outputs 0 and 1. Masks are compared
    // for failing cases too.
    std::vector<uint64_t> masks;  // per view
    // IDs to hand to the decoder, compared only when ret is 0.
    std::vector<int> wanted;
    std::vector<std::pair<int, std::string>> messages;  // level, text
};

// Shared by several cases because the text stays the same while the level changes: a warning
// normally, an error with xerror.
const std::string kIndex5 =
    "View with index 5 requested, but only 2 views available in current video sequence (more views may or may "
    "not be available in later sequences).\n";
const std::string kNoViews = "No views were selected for decoding\n";

const std::vector<SelectCase>& select_cases() {
    // In by_position, output 0 wants the right view, which is the second one, and output 1 the
    // left, so the masks are {2, 1}. In all_and_one, the first view serves both outputs (1 + 2 =
    // 3) and the second just output 1 (2). In missing_index_fails_with_xerror, the first request
    // was already matched when the second failed, hence {1, 0} and not zeros.
    static const std::vector<SelectCase> cases = {
        {"by_index", {0, 3}, {kLeft, kRight}, {vidx(0), vidx(1)}, false, 0, {1, 2}, {0, 3}, {}},
        {"by_id", {0, 3}, {kLeft, kRight}, {vid(3)}, false, 0, {0, 1}, {3}, {}},
        {"by_position", {0, 3}, {kLeft, kRight}, {vpos(kRight), vpos(kLeft)}, false, 0, {2, 1}, {0, 3}, {}},
        // Wanted ids follow the order of the views, not of the requests.
        {"view_order", {4, 9}, {-1, -1}, {vidx(1), vid(4)}, false, 0, {2, 1}, {4, 9}, {}},
        {"all_and_one", {0, 3}, {-1, -1}, {vidx(0), vall()}, false, 0, {3, 2}, {0, 3}, {}},
        {"first_of_equal_ids", {5, 5}, {-1, -1}, {vid(5)}, false, 0, {1, 0}, {5}, {}},
        {"missing_index_skipped", {0, 3}, {-1, -1}, {vidx(0), vidx(5)}, false, 0, {1, 0}, {0},
         {{AV_LOG_WARNING, kIndex5}}},
        {"missing_index_fails_with_xerror", {0, 3}, {-1, -1}, {vidx(0), vidx(5)}, true, AVERROR(EINVAL), {1, 0}, {},
         {{AV_LOG_ERROR, kIndex5}}},
        {"nothing_left", {0, 3}, {-1, -1}, {vidx(5)}, false, AVERROR(EINVAL), {0, 0}, {},
         {{AV_LOG_WARNING, kIndex5}, {AV_LOG_ERROR, kNoViews}}},
        {"missing_id", {0}, {-1}, {vid(7), vidx(0)}, false, 0, {2}, {0},
         {{AV_LOG_WARNING, "View with ID 7 requested, but is not available in the video sequence\n"}}},
        {"positions_unknown", {0, 3}, {-1, -1}, {vpos(kLeft)}, false, AVERROR(EINVAL), {0, 0}, {},
         {{AV_LOG_WARNING, "View position 'left' requested, but is not available in the video sequence\n"},
          {AV_LOG_ERROR, kNoViews}}},
        {"missing_position_fails_with_xerror", {0}, {kLeft}, {vpos(kRight)}, true, AVERROR(EINVAL), {0}, {},
         {{AV_LOG_ERROR, "View position 'right' requested, but is not available in the video sequence\n"}}},
    };
    return cases;
}

// gtest finds this by argument lookup in the namespace of the type and prints the case name in
// failures instead of a dump of raw bytes.
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class ViewSelect : public ::testing::TestWithParam<SelectCase> {};

TEST_P(ViewSelect, MatchesRequestsAgainstTheOfferedViews) {
    const SelectCase& c = GetParam();
    zvtest::LogCapture log;
    TestDecoder t;
    std::vector<DecoderViewRequest> requests;
    // The output number is the position in the list, which fixes the bit that each request sets in
    // the expected masks.
    for (size_t i = 0; i < c.requests.size(); i++)
        requests.push_back({c.requests[i], static_cast<uint32_t>(i)});
    std::vector<DecoderAvailableView> views;
    // The old mask 0xdead must be cleared before matching. A view nobody wants would otherwise not
    // end up with the 0 that cases like by_id expect.
    for (size_t i = 0; i < c.ids.size(); i++)
        views.push_back({c.ids[i], c.positions[i], 0xdead, true});  // stale state from a former sequence

    // Sized for the largest number of views, since the call is given no capacity for this array.
    // nb_wanted tells how many entries it filled.
    int wanted[kMaxVideoViews];
    unsigned nb_wanted = 0;
    EXPECT_EQ(dec_select_views(t.dec, requests.data(), static_cast<int>(requests.size()), c.xerror, views.data(),
                               static_cast<int>(views.size()), wanted, &nb_wanted),
              c.ret);
    std::vector<uint64_t> masks;
    for (const auto& v : views)
        masks.push_back(v.outputs);
    EXPECT_EQ(masks, c.masks);
    // After a failure the list of wanted IDs has no meaning, so it is left unchecked.
    if (c.ret == 0) {
        EXPECT_EQ(std::vector<int>(wanted, wanted + nb_wanted), c.wanted);
    }
    std::vector<std::pair<int, std::string>> messages;
    // More severe FFmpeg levels have lower numbers, so this keeps warnings and errors and drops
    // informational lines. Comparing the whole list also catches extra messages and a wrong order.
    for (const zvtest::LogLine& l : log.all())
        if (l.level <= AV_LOG_WARNING)
            messages.emplace_back(l.level, l.text);
    EXPECT_EQ(messages, c.messages);
}

// The case names become part of the test names, so they must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ViewSelect, ::testing::ValuesIn(select_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- view setup

// A codec's private options as a multiview decoder declares them; the test
// fills the exported arrays the way the decoder does while parsing (they
// are read-only through the option API). ViewOptions.TheFakeCodecDeclares...
// keeps the declarations in step with the HEVC decoder's.
struct FakeViewCodec {
    // Must stay the first member: the AVOption functions take a pointer to the object and read its
    // class from there.
    const AVClass* av_class;
    int* view_ids;
    // FFmpeg expects the element count of an array option right behind the array pointer, as an
    // unsigned int. Each pointer and count pair must therefore stay together in this order.
    unsigned nb_view_ids;
    unsigned* view_ids_available;
    unsigned nb_view_ids_available;
    unsigned* view_pos_available;
    unsigned nb_view_pos_available;
};

constexpr int kDecVideo = AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_VIDEO_PARAM;
constexpr int kExported = kDecVideo | AV_OPT_FLAG_EXPORT | AV_OPT_FLAG_READONLY;

// The option offset names just the pointer, and the count is found behind it. OR-ing a type with
// the array flag gives an int in C++, hence the casts. The empty last entry ends the table, as the
// option functions walk it until they meet a null name.
const AVOption kFakeViewOptions[] = {
    {.name = "view_ids", .help = "views to decode", .offset = offsetof(FakeViewCodec, view_ids),
     .type = AVOptionType(AV_OPT_TYPE_INT | AV_OPT_TYPE_FLAG_ARRAY), .default_val = {.arr = nullptr},
     .min = -1, .max = INT_MAX, .flags = kDecVideo, .unit = nullptr},
    {.name = "view_ids_available", .help = "view ids of the sequence",
     .offset = offsetof(FakeViewCodec, view_ids_available),
     .type = AVOptionType(AV_OPT_TYPE_UINT | AV_OPT_TYPE_FLAG_ARRAY), .default_val = {.arr = nullptr}, .min = 0,
     .max = UINT_MAX, .flags = kExported, .unit = nullptr},
    {.name = "view_pos_available", .help = "view positions of the sequence",
     .offset = offsetof(FakeViewCodec, view_pos_available),
     .type = AVOptionType(AV_OPT_TYPE_UINT | AV_OPT_TYPE_FLAG_ARRAY), .default_val = {.arr = nullptr}, .min = 0,
     .max = UINT_MAX, .flags = kExported, .unit = nullptr},
    {},
};

const AVClass kFakeViewCodecClass = zv::make_log_class("FakeViewCodec", av_default_item_name, kFakeViewOptions);

void set_array(unsigned** array, unsigned* count, const std::vector<unsigned>& values) {
    // Frees the array of the former sequence and nulls the pointer, so an empty list leaves a null
    // array with count 0, the state of a codec that exports nothing.
    av_freep(array);
    *count = 0;
    if (values.empty())
        return;
    *array = static_cast<unsigned*>(av_malloc_array(values.size(), sizeof(unsigned)));
    // Memory comes from the libavutil allocator because av_opt_free releases it in the fixture's
    // destructor.
    ASSERT_NE(*array, nullptr);
    memcpy(*array, values.data(), values.size() * sizeof(unsigned));
    *count = static_cast<unsigned>(values.size());
}

std::vector<int> view_ids(void* codec_obj) {
    unsigned n = 0;
    // Searching children lets one helper read both the fake codec, which has the option itself,
    // and an AVCodecContext, where it belongs to the private data of the decoder.
    EXPECT_GE(av_opt_get_array_size(codec_obj, "view_ids", AV_OPT_SEARCH_CHILDREN, &n), 0);
    std::vector<int> ids(n);
    if (n) {
        EXPECT_GE(av_opt_get_array(codec_obj, "view_ids", AV_OPT_SEARCH_CHILDREN, 0, n, AV_OPT_TYPE_INT, ids.data()),
                  0);
    }
    return ids;
}

struct ViewSetup : ::testing::Test {
    zvtest::LogCapture log;
    TestDecoder t;
    FakeViewCodec codec{&kFakeViewCodecClass, nullptr, 0, nullptr, 0, nullptr, 0};

    // Frees the three arrays through the option table, including the view_ids array that setup
    // wrote.
    ~ViewSetup() override { av_opt_free(&codec); }
    // Replaces both arrays each time, so leaving out the positions also clears those of an earlier
    // offer.
    void offer(const std::vector<unsigned>& ids, const std::vector<unsigned>& positions = {}) {
        set_array(&codec.view_ids_available, &codec.nb_view_ids_available, ids);
        set_array(&codec.view_pos_available, &codec.nb_view_pos_available, positions);
    }
    int setup() { return dec_setup_views(t.dec, &codec, "fake"); }
    std::vector<uint64_t> masks() const {
        std::vector<uint64_t> m;
        for (int i = 0; i < t.dec->nb_available_views; i++)
            m.push_back(t.dec->available_views[i].outputs);
        return m;
    }
};

TEST_F(ViewSetup, StereoSequenceDecodesTheRequestedViewsAndRoutesFramesByViewId) {
    offer({0, 3}, {kLeft, kRight});
    // Leftover IDs that no view has. Setup must replace the whole list, not add to it, for the {0,
    // 3} below to come out.
    ASSERT_GE(av_opt_set(&codec, "view_ids", "9,9,9", 0), 0);
    EXPECT_EQ(t.request({vpos(kRight), vidx(0), {VIEW_NONE, 0}}), (std::vector<int>{0, 1, 1}));

    ASSERT_EQ(setup(), 0);
    EXPECT_EQ(view_ids(&codec), (std::vector<int>{0, 3}));
    // The right view, ID 3, feeds output 0 and so has mask 1. View 0 feeds output 1, asked for by
    // both index 0 and VIEW_NONE, and so has mask 2.
    EXPECT_EQ(masks(), (std::vector<uint64_t>{2, 1}));
    EXPECT_NE(t.dec->spare_frame, nullptr);
    EXPECT_TRUE(log.errors().empty()) << log.text();

    // Frames carry their view id as side data; none means view 0.
    FramePtr frame(av_frame_alloc());
    // Without side data the frame counts as view ID 0, whose mask is 2.
    EXPECT_EQ(dec_view_outputs(t.dec, frame.get()), 2u);
    AVFrameSideData* sd = av_frame_new_side_data(frame.get(), AV_FRAME_DATA_VIEW_ID, sizeof(int));
    ASSERT_NE(sd, nullptr);
    // The pairs are a view ID and the expected mask. ID 5 is not in the sequence, so its frames go
    // to no output.
    for (auto [id, outputs] : {std::pair{3, 1u}, {0, 2u}, {5, 0u}}) {
        // Side data is a plain byte buffer, so the ID is copied in as an int. The same entry is
        // overwritten on each round.
        memcpy(sd->data, &id, sizeof(int));
        EXPECT_EQ(dec_view_outputs(t.dec, frame.get()), outputs) << "view id " << id;
    }

    // A later sequence with one view of unknown position: the setup starts
    // over, and the request for the right view is skipped.
    offer({7});
    ASSERT_EQ(setup(), 0);
    EXPECT_EQ(view_ids(&codec), std::vector<int>{7});
    // Just the index 0 request finds a view. It keeps its output 1, so the mask is 2 even though
    // output 0 now gets nothing.
    EXPECT_EQ(masks(), std::vector<uint64_t>{2});
    EXPECT_TRUE(log.has(AV_LOG_WARNING,
                        "View position 'right' requested, but is not available in the video sequence\n"));
}

TEST_F(ViewSetup, PositionsOfAnotherSizeAreUnknown) {
    // One position for two views cannot be assigned reliably, so the list is ignored as a whole.
    // Even the first view does not count as left.
    offer({0, 3}, {kLeft});
    t.request({vidx(1), vpos(kLeft)});
    ASSERT_EQ(setup(), 0);
    EXPECT_EQ(view_ids(&codec), std::vector<int>{3});
    EXPECT_TRUE(log.has(AV_LOG_WARNING,
                        "View position 'left' requested, but is not available in the video sequence\n"));
}

TEST_F(ViewSetup, NothingExportedIsOneViewWithIdZero) {
    t.request({vidx(0), vall()});
    ASSERT_EQ(setup(), 0);
    EXPECT_EQ(view_ids(&codec), std::vector<int>{0});
    // Index 0 sets bit 0 and the request for all views sets bit 1, which makes 3 on the single
    // view.
    EXPECT_EQ(masks(), std::vector<uint64_t>{3});
}

TEST_F(ViewSetup, ThirtyTwoViewsAreTooMany) {
    std::vector<unsigned> ids;
    // IDs 0 to 30 make 31 views, the largest number that setup accepts.
    for (unsigned i = 0; i < 31; i++)
        ids.push_back(i);
    offer(ids);
    t.request({vid(30), vidx(0)});
    ASSERT_EQ(setup(), 0);
    EXPECT_EQ(view_ids(&codec), (std::vector<int>{0, 30}));

    ids.push_back(31);
    offer(ids);
    // Both requests could still be met, so the failure comes from the number of views alone.
    EXPECT_EQ(setup(), AVERROR(ENOSYS));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Too many views in video: 32\n"));
}

TEST_F(ViewSetup, MissingViewFailsWithXerror) {
    offer({0, 3});
    t.request({vidx(0), vidx(5)});
    transcoder.settings.xerror = 1;
    // The result is stored so that the process-wide setting is back to 0 before anything is
    // checked, and later tests do not inherit it.
    int ret = setup();
    transcoder.settings.xerror = 0;
    EXPECT_EQ(ret, AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, kIndex5));
}

// ------------------------------------------- format callback, real decoders

TEST(ViewOptions, TheFakeCodecDeclaresThemAsTheHevcDecoder) {
    const AVCodec* hevc = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!hevc)
        GTEST_SKIP() << "no HEVC decoder";
    CodecContextPtr c(avcodec_alloc_context3(hevc));
    ASSERT_TRUE(c);
    for (const char* name : {"view_ids", "view_ids_available", "view_pos_available"}) {
        // The real option sits in the private data of the codec, so it needs the child search. The
        // fake object declares its options itself and is searched without it.
        const AVOption* real = av_opt_find(c.get(), name, nullptr, 0, AV_OPT_SEARCH_CHILDREN);
        FakeViewCodec obj{&kFakeViewCodecClass, nullptr, 0, nullptr, 0, nullptr, 0};
        const AVOption* declared = av_opt_find(&obj, name, nullptr, 0, 0);
        ASSERT_NE(real, nullptr) << name;
        ASSERT_NE(declared, nullptr) << name;
        EXPECT_EQ(real->type, declared->type) << name;
        // Masking with kExported compares just the decoding, video, export and read-only flags.
        // Other flags on the real option do not matter, but a view_ids that became read-only would
        // fail here.
        EXPECT_EQ(real->flags & kExported, declared->flags) << name;
    }
}

// Negotiation on a context that is not the decoder's own, as with frame
// threading, where each worker has a copy.
struct FormatCallback : ::testing::Test {
    zvtest::LogCapture log;
    TestDecoder t;
    CodecContextPtr worker;
    // The list of formats ends with AV_PIX_FMT_NONE, as FFmpeg passes it to a get_format callback.
    const AVPixelFormat offered[2] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};

    void open(AVCodecID id) {
        const AVCodec* codec = avcodec_find_decoder(id);
        ASSERT_NE(codec, nullptr) << avcodec_get_name(id);
        t.dec->codec_context = avcodec_alloc_context3(codec);
        worker.reset(avcodec_alloc_context3(codec));
        ASSERT_TRUE(t.dec->codec_context && worker);
        // The callback receives just a codec context, so opaque is its way back to the Decoder.
        // Both contexts point to the same one, as copies made for worker threads do.
        t.dec->codec_context->opaque = worker->opaque = t.dec;
    }
    AVPixelFormat negotiate() { return dec_get_format(worker.get(), offered); }
};

TEST_F(FormatCallback, SingleViewHevcSetsTheViewsOnTheNegotiatingContext) {
    if (!avcodec_find_decoder(AV_CODEC_ID_HEVC))
        GTEST_SKIP() << "no HEVC decoder";
    open(AV_CODEC_ID_HEVC);
    t.request({vidx(0), vall()});
    EXPECT_EQ(negotiate(), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(view_ids(worker.get()), std::vector<int>{0});
    // The chosen views belong on the context that negotiates. The decoder's own context must stay
    // untouched, while the view table below is kept in the shared Decoder.
    EXPECT_TRUE(view_ids(t.dec->codec_context).empty());
    ASSERT_EQ(t.dec->nb_available_views, 1);
    EXPECT_EQ(t.dec->available_views[0].outputs, 3u);
    EXPECT_TRUE(log.errors().empty()) << log.text();
}

TEST_F(FormatCallback, ViewRequestsOnADecoderWithoutViewsFail) {
    open(AV_CODEC_ID_H264);
    t.request({vidx(0)});
    EXPECT_EQ(negotiate(), AV_PIX_FMT_YUV420P) << "the default view alone needs no view support";
    EXPECT_EQ(t.dec->available_views, nullptr);
    EXPECT_TRUE(log.errors().empty());

    // Adds a second request beside index 0. From here on plain decoding can no longer satisfy
    // both, so the same negotiation that passed above must fail.
    t.request({vidx(1)});
    EXPECT_EQ(negotiate(), AV_PIX_FMT_NONE);
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Multiview decoding requested, but decoder 'h264' does not support it\n"));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Error setting up multiview decoding: Function not implemented\n"));
}

// ---------------------------------------------------------------- delivery

// Two view outputs, each with its own encoder: when one view's consumers are
// done, frames of the other view still go out, and the decoder ends only
// when both are done.
TEST(ViewDelivery, OneFinishedViewDoesNotEndTheOthers) {
    TestDecoder t;
    Decoder* dec = t.dec;
    Scheduler* sch = t.owner.get();
    zvtest::Gate demux, enc0, enc1, mux;
    ASSERT_EQ(t.request({vidx(0), vidx(1)}), (std::vector<int>{0, 1}));
    ASSERT_EQ(sch->add_demuxer(zvtest::Gate::run, &demux), 0);
    ASSERT_EQ(sch->add_demuxer_stream(0), 0);
    ASSERT_EQ(sch->add_encoder(zvtest::Gate::run, &enc0, nullptr), 0);
    ASSERT_EQ(sch->add_encoder(zvtest::Gate::run, &enc1, nullptr), 1);
    ASSERT_EQ(sch->add_muxer(zvtest::Gate::run, zvtest::Gate::init, &mux, false, 0), 0);
    ASSERT_EQ(sch->add_muxer_stream(0), 0);
    ASSERT_EQ(sch->add_muxer_stream(0), 1);
    // Builds one demuxer stream into the decoder, then two separate branches: decoder output i to
    // encoder i to mux stream i. Closing one encoder thus affects just one view.
    ASSERT_EQ(sch->connect(SchNodeRef::demux(0, DemuxStreamIdx(0)), SchNodeRef::dec(0)), 0);
    for (uint32_t i : {0u, 1u}) {
        ASSERT_EQ(sch->connect(SchNodeRef::dec(0, i), SchNodeRef::enc(i)), 0);
        ASSERT_EQ(sch->connect(SchNodeRef::enc(i), SchNodeRef::mux(0, MuxStreamIdx(i))), 0);
    }
    // The view setup is not run in this test, so the spare frame it would provide is allocated
    // here before frames go to two outputs.
    ASSERT_TRUE(dec->spare_frame = av_frame_alloc());
    ASSERT_EQ(sch->start(), 0);

    FramePtr frame(av_frame_alloc());
    auto deliver = [&](uint64_t views) {
        // Format and size must be set before av_frame_get_buffer, which works out the planes from
        // them. The unref at the end of each round resets them, so they are set every time.
        frame->format = AV_PIX_FMT_GRAY8;
        frame->width = frame->height = 16;
        frame->time_base = {1, 25};
        EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
        // The mask of outputs travels to dec_deliver in the frame's opaque pointer: 0b01 is output
        // 0, 0b10 output 1, 0b11 both.
        frame->opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(views));
        int ret = dec_deliver(dec, frame.get());
        av_frame_unref(frame.get());
        return ret;
    };
    FramePtr got(av_frame_alloc());
    EXPECT_EQ(deliver(0b11), 0);
    EXPECT_EQ(sch->encoder_receive(0, got.get()), 0);
    av_frame_unref(got.get());
    EXPECT_EQ(sch->encoder_receive(1, got.get()), 0);
    av_frame_unref(got.get());

    sch->encoder_close_input_for_testing(0);
    // The only target of this frame has finished, yet the result is 0, because an end-of-file here
    // would stop decoding for view 1 as well.
    EXPECT_EQ(deliver(0b01), 0);  // view 0 is done; view 1 is not
    EXPECT_EQ(deliver(0b10), 0);
    EXPECT_EQ(sch->encoder_receive(1, got.get()), 0);
    av_frame_unref(got.get());
    sch->encoder_close_input_for_testing(1);
    // Now both consumers are closed, so the end is reported to the caller.
    EXPECT_EQ(deliver(0b10), AVERROR_EOF);

    for (zvtest::Gate* g : {&demux, &enc0, &enc1, &mux})
        g->release();
    // The scheduler was given the addresses of the gates and, as t is declared first, it outlives
    // them. It must be stopped here, while they still exist.
    sch->stop(nullptr);
}

}  // namespace
