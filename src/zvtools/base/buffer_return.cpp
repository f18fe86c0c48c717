#include "zvtools/base/buffer_return.h"

#include <new>

extern "C" {
#include <libavutil/error.h>
}

namespace zv {

namespace {

// Room for the nodes of a full muxer queue and the packets around it, so
// that the lists seldom grow while packets flow.
constexpr size_t kInitialNodeRoom = 512;

}  // namespace

BufferReturn* BufferReturn::create() {
    auto* r = new (std::nothrow) BufferReturn();
    if (!r)
        return nullptr;
    try {
        r->returned_.reserve(kInitialNodeRoom);
        r->spare_nodes_.reserve(kInitialNodeRoom);
        r->collecting_.reserve(kInitialNodeRoom);
    } catch (const std::bad_alloc&) {
        delete r;
        return nullptr;
    }
    return r;
}

BufferReturn::~BufferReturn() {
    for (Node* n : returned_) {
        av_buffer_unref(&n->original);
        delete n;
    }
    for (Node* n : spare_nodes_)
        delete n;
}

// Under mutex_; null when none is spare.
BufferReturn::Node* BufferReturn::take_spare_node() {
    if (spare_nodes_.empty())
        return nullptr;
    Node* n = spare_nodes_.back();
    spare_nodes_.pop_back();
    return n;
}

// Under mutex_.
void BufferReturn::keep_spare_node(Node* node) {
    try {
        spare_nodes_.push_back(node);
    } catch (const std::bad_alloc&) {
        delete node;
    }
}

int BufferReturn::adopt(AVBufferRef** ref) {
    AVBufferRef* original = *ref;
    if (!original)
        return 0;
    Node* node = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (detached_)
            return 0;
        node = take_spare_node();
    }
    // A new node is allocated outside the lock that the owner's collect() takes.
    if (!node && !(node = new (std::nothrow) Node))
        return AVERROR(ENOMEM);
    node->home = this;
    node->original = original;
    // Memory that another reference shares (a parser's packets cut from one
    // buffer, a packet sent to several consumers) must not turn writable
    // through the wrapper.
    const int flags = av_buffer_is_writable(original) ? 0 : AV_BUFFER_FLAG_READONLY;
    AVBufferRef* wrapper = av_buffer_create(original->data, original->size, on_release, node, flags);
    if (!wrapper) {
        std::lock_guard lock(mutex_);
        keep_spare_node(node);
        return AVERROR(ENOMEM);
    }
    refs_.fetch_add(1, std::memory_order_relaxed);
    *ref = wrapper;
    return 0;
}

int BufferReturn::adopt_packet(AVPacket* pkt) {
    int ret = adopt(&pkt->buf);
    int ret_trace = adopt(&pkt->opaque_ref);
    return ret < 0 ? ret : ret_trace;
}

void BufferReturn::on_release(void* opaque, uint8_t*) {
    Node* node = static_cast<Node*>(opaque);
    BufferReturn* home = node->home;
    AVBufferRef* release_here = nullptr;
    {
        std::lock_guard lock(home->mutex_);
        bool handed_back = false;
        if (!home->detached_) {
            try {
                home->returned_.push_back(node);
                home->nb_returned_.fetch_add(1, std::memory_order_release);
                handed_back = true;
            } catch (const std::bad_alloc&) {
                // No room to hand it back: it is released here instead.
            }
        }
        if (!handed_back) {
            release_here = node->original;
            node->original = nullptr;
            home->keep_spare_node(node);
        }
    }
    // Outside the lock: the buffer's own free function may take locks.
    av_buffer_unref(&release_here);
    home->unref_self();
}

void BufferReturn::unref_self() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void BufferReturn::release_collected() {
    for (Node* n : collecting_)
        av_buffer_unref(&n->original);
    {
        std::lock_guard lock(mutex_);
        for (Node* n : collecting_)
            keep_spare_node(n);
    }
    collecting_.clear();
}

void BufferReturn::collect() {
    if (nb_returned_.load(std::memory_order_acquire) == 0)
        return;
    {
        std::lock_guard lock(mutex_);
        collecting_.swap(returned_);
        nb_returned_.store(0, std::memory_order_relaxed);
    }
    release_collected();
}

void BufferReturn::detach() {
    {
        std::lock_guard lock(mutex_);
        collecting_.swap(returned_);
        nb_returned_.store(0, std::memory_order_relaxed);
        detached_ = true;
    }
    release_collected();
}

void BufferReturn::release() {
    detach();
    unref_self();
}

}  // namespace zv
