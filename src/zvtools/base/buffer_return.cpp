#include "zvtools/base/buffer_return.h"

#include <new>

extern "C" {
#include <libavutil/error.h>
}

namespace zv {

BufferReturn* BufferReturn::create() { return new (std::nothrow) BufferReturn(); }

BufferReturn::~BufferReturn() {
    for (Node* n : spare_nodes_)
        delete n;
}

int BufferReturn::wrap(AVBufferRef** ref) {
    AVBufferRef* original = *ref;
    Node* node = nullptr;
    if (!spare_nodes_.empty()) {
        node = spare_nodes_.back();
        spare_nodes_.pop_back();
    } else {
        node = new (std::nothrow) Node;
        if (!node)
            return AVERROR(ENOMEM);
    }
    node->home = this;
    node->original = original;
    // Memory that another reference shares (a parser's packets cut from one
    // buffer) must not turn writable through the wrapper.
    const int flags = av_buffer_is_writable(original) ? 0 : AV_BUFFER_FLAG_READONLY;
    AVBufferRef* wrapper = av_buffer_create(original->data, original->size, on_release, node, flags);
    if (!wrapper) {
        delete node;
        return AVERROR(ENOMEM);
    }
    refs_.fetch_add(1, std::memory_order_relaxed);
    *ref = wrapper;
    return 0;
}

void BufferReturn::on_release(void* opaque, uint8_t*) {
    Node* node = static_cast<Node*>(opaque);
    BufferReturn* home = node->home;
    {
        std::lock_guard lock(home->mutex_);
        if (!home->detached_) {
            try {
                home->returned_.push_back(node);
                home->nb_returned_.fetch_add(1, std::memory_order_release);
                node = nullptr;
            } catch (const std::bad_alloc&) {
                // No room to hand it back: it is freed here instead.
            }
        }
    }
    if (node) {
        av_buffer_unref(&node->original);
        delete node;
    }
    home->unref_self();
}

void BufferReturn::unref_self() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void BufferReturn::release_nodes(std::vector<Node*>& nodes) {
    for (Node* n : nodes) {
        av_buffer_unref(&n->original);
        try {
            spare_nodes_.push_back(n);
        } catch (const std::bad_alloc&) {
            delete n;
        }
    }
    nodes.clear();
}

void BufferReturn::collect() {
    if (nb_returned_.load(std::memory_order_acquire) == 0)
        return;
    {
        std::lock_guard lock(mutex_);
        collecting_.swap(returned_);
        nb_returned_.store(0, std::memory_order_relaxed);
    }
    release_nodes(collecting_);
}

void BufferReturn::detach() {
    {
        std::lock_guard lock(mutex_);
        collecting_.swap(returned_);
        nb_returned_.store(0, std::memory_order_relaxed);
        detached_ = true;
    }
    release_nodes(collecting_);
    unref_self();
}

}  // namespace zv
