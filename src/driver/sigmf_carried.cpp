#include "driver/sigmf_carried.h"

#include <vector>

namespace zel {
namespace {

using Json = nlohmann::json;
using Kept = nlohmann::ordered_json;

// Builds the values below the document's global, captures and annotations members, one member or segment at a
// time; each is kept when it fits the bound and dropped (with the rest of its text only counted) when it does not.
class CarriedReader final : public nlohmann::json_sax<Json> {
public:
    CarriedReader(SigmfCarried& out, std::int64_t bound) : out_(out), bound_(bound) {}

    bool null() override { return Put(Kept(nullptr), 0); }
    bool boolean(bool v) override { return Put(Kept(v), 0); }
    bool number_integer(number_integer_t v) override { return Put(Kept(v), 0); }
    bool number_unsigned(number_unsigned_t v) override { return Put(Kept(v), 0); }
    bool number_float(number_float_t v, const string_t&) override { return Put(Kept(v), 0); }
    bool string(string_t& v) override {
        const auto size = static_cast<std::int64_t>(v.size());
        return Put(Kept(std::move(v)), size);
    }
    bool binary(binary_t&) override { return Put(Kept(nullptr), 0); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            section_ = name == "global"        ? Section::kGlobal
                       : name == "captures"    ? Section::kCaptures
                       : name == "annotations" ? Section::kAnnotations
                                               : Section::kNone;
        } else if (depth_ == 2 && section_ == Section::kGlobal) {
            member_ = name;
        } else if (!stack_.empty()) {
            key_ = name;
            used_ += static_cast<std::int64_t>(name.size());
        }
        return true;
    }
    bool start_object(std::size_t) override { return Open(Kept::object()); }
    bool start_array(std::size_t) override { return Open(Kept::array()); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Section { kNone, kGlobal, kCaptures, kAnnotations };

    // A value at depth_ (its container's depth): the start of an item, a part of one, or outside every item.
    bool Put(Kept value, std::int64_t bytes) {
        if (dropped_ > 0) {
            return true;
        }
        if (stack_.empty()) {
            if (depth_ == 2 && section_ == Section::kGlobal) {
                used_ = static_cast<std::int64_t>(member_.size() + sizeof(Kept)) + bytes;
                Keep(std::move(value));
            }
            return true;
        }
        used_ += static_cast<std::int64_t>(sizeof(Kept)) + bytes;
        if (total_ + used_ > bound_) {
            Drop();
            return true;
        }
        Kept& top = *stack_.back();
        if (top.is_object()) {
            top[key_] = std::move(value);
        } else {
            top.push_back(std::move(value));
        }
        return true;
    }

    bool Open(Kept container) {
        ++depth_;
        if (dropped_ > 0) {
            ++dropped_;
            return true;
        }
        if (stack_.empty()) {
            const bool item =
                (depth_ == 3 && section_ == Section::kGlobal) ||
                (depth_ == 3 && section_ != Section::kNone && section_ != Section::kGlobal && container.is_object());
            if (depth_ == 2 && section_ == Section::kGlobal && container.is_object()) {
                out_.global = Kept::object(); // a repeated global replaces the earlier one
            } else if (depth_ == 2 && section_ == Section::kCaptures) {
                out_.captures = Kept::array();
            } else if (depth_ == 2 && section_ == Section::kAnnotations) {
                out_.annotations = Kept::array();
            }
            if (item) {
                item_ = std::move(container);
                stack_.push_back(&item_);
                itemDepth_ = depth_;
                used_ = static_cast<std::int64_t>(sizeof(Kept) + member_.size());
            }
            return true;
        }
        // The container and its place on the stack: a deep nest is bounded as a long list is.
        used_ += static_cast<std::int64_t>(sizeof(Kept) + sizeof(Kept*));
        if (total_ + used_ > bound_) {
            Drop();
            ++dropped_; // this container too
            return true;
        }
        Kept& top = *stack_.back();
        Kept* child = nullptr;
        if (top.is_object()) {
            top[key_] = std::move(container);
            child = &top[key_];
        } else {
            top.push_back(std::move(container));
            child = &top.back();
        }
        stack_.push_back(child);
        return true;
    }

    bool Close() {
        --depth_;
        if (dropped_ > 0) {
            --dropped_;
            return true;
        }
        if (stack_.empty()) {
            return true;
        }
        stack_.pop_back();
        if (stack_.empty() && depth_ + 1 == itemDepth_) {
            Keep(std::move(item_));
            item_ = Kept();
        }
        return true;
    }

    // An item whole: into its place when the bound still holds it.
    void Keep(Kept value) {
        if (total_ + used_ > bound_) {
            out_.partial = true;
            return;
        }
        total_ += used_;
        switch (section_) {
        case Section::kGlobal:
            out_.global[member_] = std::move(value);
            break;
        case Section::kCaptures:
            out_.captures.push_back(std::move(value));
            break;
        case Section::kAnnotations:
            out_.annotations.push_back(std::move(value));
            break;
        case Section::kNone:
            break;
        }
    }

    // The item being built goes beyond the bound: it is left out, the rest of its text only counted.
    void Drop() {
        out_.partial = true;
        dropped_ = static_cast<int>(stack_.size());
        stack_.clear();
        item_ = Kept();
    }

    SigmfCarried& out_;
    std::int64_t bound_;
    std::int64_t total_ = 0; // estimated bytes kept
    std::int64_t used_ = 0;  // ... by the item being built
    int depth_ = 0;          // containers open at the parser's place (the document's object is 1)
    Section section_ = Section::kNone;
    std::string member_; // global's member being read
    std::string key_;    // the key within the item being built
    Kept item_;
    std::vector<Kept*> stack_; // the item's containers open, outermost first; empty: not in an item
    int itemDepth_ = 0;
    int dropped_ = 0; // containers still open of an item left out
};

} // namespace

SigmfCarried ReadCarriedMetadata(const std::string& text, std::int64_t bound) {
    SigmfCarried carried;
    CarriedReader reader(carried, bound);
    if (!Json::sax_parse(text, &reader)) {
        return SigmfCarried{};
    }
    if (!carried.global.is_object()) {
        carried.global = Kept::object();
    }
    return carried;
}

} // namespace zel
