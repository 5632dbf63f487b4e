// The rule application: the hook check, the matching of the left pattern
// into match rows, the new darts, the evaluation of the right nodes'
// expressions, the relinking and the write-back of the computed values.
//
// Every refusal happens before the G-map is touched: the hook check, the
// limits the matching relies on (checked as the rows are found), and the
// limits the rewriting relies on (checked on the complete row list). Once
// darts are appended, Python code runs only inside the expressions; the
// engine holds indices, never references into the tables, across them, and
// relinks from a snapshot of the right nodes taken before them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../kernel/common.hpp"
#include "context.hpp"
#include "hooks.hpp"
#include "row.hpp"
#include "rule.hpp"

namespace orvane {

namespace detail {

// The engine's two lines on standard error, each flushed at once.
inline void hookErrorLine(const char *text) { std::cerr << text << std::endl; }

[[noreturn]] inline void wrongHookCount() {
    hookErrorLine("ERROR NOT ENOUGH HOOKS!!");
    throw OrvaneInputHookWrongSizeException();
}

inline std::string quoted(const std::string &name) { return "'" + name + "'"; }

// Per embedding kind, the values computed for it: (dart, value) in the
// order of evaluation.
template <class Row>
struct ValueLists;
template <class... Vs>
struct ValueLists<otuple<Vs...>> {
    using type = otuple<std::vector<std::pair<std::uint32_t, Vs>>...>;
    static type make() { return type(std::vector<std::pair<std::uint32_t, Vs>>()...); }
};

// A growing list of ids. A large list lives in pages of its own, and
// realloc grows it by moving those pages rather than copying the ids, so
// that the match rows of a large application are written once.
class IdBuffer {
public:
    IdBuffer() = default;
    IdBuffer(const IdBuffer &) = delete;
    IdBuffer &operator=(const IdBuffer &) = delete;
    ~IdBuffer() { std::free(data_); }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t capacityBytes() const { return capacity_ * sizeof(std::uint32_t); }
    void clear() { size_ = 0; }
    std::uint32_t &operator[](std::size_t i) { return data_[i]; }
    std::uint32_t operator[](std::size_t i) const { return data_[i]; }
    const std::uint32_t *data() const { return data_; }
    std::uint32_t *data() { return data_; }

    // Room for n ids in all.
    void reserve(std::size_t n) {
        if (n > capacity_)
            grow(n);
    }

    // Appends n ids left unwritten.
    void extend(std::size_t n) {
        if (size_ + n > capacity_)
            grow(size_ + n);
        size_ += n;
    }

    // Appends n ids, each `value`.
    void append(std::size_t n, std::uint32_t value) {
        if (size_ + n > capacity_)
            grow(size_ + n);
        std::fill_n(data_ + size_, n, value);
        size_ += n;
    }

private:
    void grow(std::size_t need) {
        std::size_t c = std::max<std::size_t>({need, 2 * capacity_, 64});
        void *p = std::realloc(data_, c * sizeof(std::uint32_t));
        if (!p)
            throw std::bad_alloc();
        data_ = static_cast<std::uint32_t *>(p);
        capacity_ = c;
    }

    std::uint32_t *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The row of each first-hook dart. While the rows are few, an
// open-addressing table that grows with them (darts are unique keys, never
// none), so that a small application on a large G-map pays for its rows
// only; once the rows are many, a table indexed by dart id, whose cost the
// rows then outweigh.
class FirstHookRows {
public:
    // `direct` is the room for the table by dart id; its content is ignored.
    FirstHookRows(std::size_t darts, std::vector<std::uint32_t> &direct) : darts_(darts), direct_(direct) {
        direct_.clear();
    }

    void put(std::uint32_t dart, std::uint32_t row) {
        ++count_;
        if (!direct_.empty()) {
            direct_[dart] = row;
            return;
        }
        if (count_ > darts_ / 32) {
            direct_.assign(darts_, NONE);
            for (const Slot &s : slots_)
                if (s.dart != NONE)
                    direct_[s.dart] = s.row;
            std::vector<Slot>().swap(slots_);
            direct_[dart] = row;
            return;
        }
        if (2 * count_ > slots_.size())
            grow();
        place(dart, row);
    }

    std::uint32_t find(std::uint32_t dart) const {
        if (!direct_.empty())
            return direct_[dart];
        if (slots_.empty())
            return NONE;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(dart) & mask;; i = (i + 1) & mask) {
            if (slots_[i].dart == dart)
                return slots_[i].row;
            if (slots_[i].dart == NONE)
                return NONE;
        }
    }

private:
    struct Slot {
        std::uint32_t dart;
        std::uint32_t row;
    };

    static std::size_t hash(std::uint32_t d) {
        return static_cast<std::size_t>((std::uint64_t(d) * 0x9E3779B97F4A7C15ull) >> 32);
    }

    void place(std::uint32_t dart, std::uint32_t row) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash(dart) & mask;
        while (slots_[i].dart != NONE)
            i = (i + 1) & mask;
        slots_[i] = Slot{dart, row};
    }

    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()), Slot{NONE, NONE});
        old.swap(slots_);
        for (const Slot &s : old)
            if (s.dart != NONE)
                place(s.dart, s.row);
    }

    std::size_t darts_;
    std::size_t count_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> &direct_;
};

// A row opened by the matching and not yet taken up: its number, its
// first-hook dart, and the row and position it was reached from (none for
// the first row).
struct OpenRow {
    std::uint32_t row, dart, from, at;
};

// The working lists of one application. Lists a large application has
// grown are kept, per thread, for the next one: their pages are then
// already in place, where new ones would cost a page fault per 4 KiB on
// first write. An application run from inside another's expression takes
// lists of its own. Only lists up to kKeep bytes in all are kept.
struct Scratch {
    IdBuffer ids;
    std::vector<std::uint32_t> direct;
    std::vector<std::uint64_t> visited;
    std::vector<OpenRow> open;
    // Per row, whether its first-hook dart was free along one dimension
    // when matched (see RuleApplication::freeArcDim), as many as the rows
    // `ids` has room for.
    std::vector<std::uint8_t> freeFlags;

    std::size_t bytes() const {
        return ids.capacityBytes() + direct.capacity() * sizeof(std::uint32_t) +
               visited.capacity() * sizeof(std::uint64_t) + freeFlags.capacity() +
               open.capacity() * sizeof(OpenRow);
    }

    static constexpr std::size_t kKeep = std::size_t(16) << 20;

    class Lease {
    public:
        Lease() {
            auto &pool = spare();
            if (pool.empty()) {
                s_.reset(new Scratch);
            } else {
                s_ = std::move(pool.back());
                pool.pop_back();
            }
            s_->ids.clear();
        }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        ~Lease() {
            auto &pool = spare();
            if (pool.empty() && s_->bytes() <= kKeep)
                pool.push_back(std::move(s_));
        }
        Scratch &operator*() const { return *s_; }
        Scratch *operator->() const { return s_.get(); }

    private:
        std::unique_ptr<Scratch> s_;
    };

private:
    static std::vector<std::unique_ptr<Scratch>> &spare() {
        static thread_local std::vector<std::unique_ptr<Scratch>> pool;
        return pool;
    }
};

} // namespace detail

// The hooks of the dict form: one dart per hook node, each placed by the
// name of its left node.
template <class Modeler>
class NamedHooks {
public:
    explicit NamedHooks(const IRule<Modeler> &rule)
        : rule_(rule), hookNodes_(rule.hooks()), ids_(hookNodes_.size(), NONE),
          given_(hookNodes_.size(), false) {}

    // The place among the hook nodes of the first left node of that name.
    std::size_t place(const std::string &name) const {
        for (std::size_t i = 0; i < rule_.leftsize(); ++i) {
            if (rule_.left(static_cast<std::uint32_t>(i)).name() != name)
                continue;
            for (std::size_t h = 0; h < hookNodes_.size(); ++h)
                if (hookNodes_[h] == i)
                    return h;
            throw std::runtime_error("left node " + detail::quoted(name) + " is not a hook node");
        }
        throw OrvaneUnfoundLeftNodeExpcetion();
    }

    void set(std::size_t place, std::uint32_t dart) {
        ids_[place] = dart;
        given_[place] = true;
    }

    // A hook node left unnamed is a hook missing.
    AtomicInputHooks<Modeler> hooks() const {
        for (bool g : given_)
            if (!g)
                detail::wrongHookCount();
        return AtomicInputHooks<Modeler>(ids_);
    }

private:
    const IRule<Modeler> &rule_;
    std::vector<std::uint32_t> hookNodes_;
    std::vector<std::uint32_t> ids_;
    std::vector<bool> given_;
};

template <class Modeler>
class RuleApplication {
public:
    using GMap = typename Modeler::GMap;
    using Rule = IRule<Modeler>;
    using Context = ExprContext<Modeler>;
    using Keep = typename ContextKeep<Modeler>::type;
    using Slots = typename Rule::Right::Slots;
    using Values = typename detail::ValueLists<typename Modeler::Row>::type;
    using IdList = std::vector<std::uint32_t>;
    using DartList = std::vector<std::uint32_t>;

    // `modeler` is the modeler the expressions' contexts show; the new
    // darts take their default values from the G-map's own modeler.
    RuleApplication(const Modeler &modeler, GMap &gmap, const Rule &rule, const InputHooks &hooks,
                    Keep keep)
        : modeler_(modeler.ref()), gmap_(gmap), rule_(rule), hooks_(hooks), keep_(std::move(keep)) {}

    void run() {
        gmap_.modeler(); // a G-map whose modeler is gone has no defaults
        checkHookCount();
        checkRule();
        checkHookDarts();
        snapshotRightNodes();
        planRows();
        match();
        checkRows();
        createDarts();
        evaluate();
        relink();
        writeBack();
    }

private:
    // What the relinking and the evaluation read of a right node, taken
    // before any expression runs.
    struct RightNode {
        std::uint32_t arcs[4];
        std::vector<std::int32_t> orbit;
        Slots slots;
        bool engaged;
    };

    std::size_t nleft() const { return rule_.leftsize(); }
    std::size_t nright() const { return rule_.rightsize(); }

    void checkHookCount() {
        hookNodes_ = rule_.hooks();
        if (hooks_.sizeCol() != hookNodes_.size())
            detail::wrongHookCount();
    }

    void checkRule() {
        if (!rule_.isCompiled())
            throw std::runtime_error("the rule is not compiled");
        if (nleft() > 0 && hookNodes_.empty())
            throw std::runtime_error("a rule with left nodes needs a hook node");
        k_ = hookNodes_.empty() ? 0 : rule_.left(hookNodes_[0]).orbit().size();
        for (std::uint32_t h : hookNodes_)
            if (rule_.left(h).orbit().size() < k_)
                throw std::runtime_error("the orbit of hook node " + detail::quoted(rule_.left(h).name()) +
                                         " is shorter than the first hook node's");
        for (std::size_t i = 0; i < nright(); ++i)
            if (rule_.right(idx(i)).orbit().size() < k_)
                throw std::runtime_error("the orbit of right node " + detail::quoted(rule_.right(idx(i)).name()) +
                                         " is shorter than the first hook node's");
        for (std::size_t i = 0; i < nleft(); ++i)
            checkArcs(rule_.left(idx(i)), nleft(), "left");
        for (std::size_t i = 0; i < nright(); ++i)
            checkArcs(rule_.right(idx(i)), nright(), "right");
    }

    template <class Node>
    static void checkArcs(const Node &n, std::size_t count, const char *side) {
        for (std::uint32_t d = 0; d < 4; ++d) {
            std::uint32_t a = n.arcAt(d);
            if (a != NONE && a >= count)
                throw std::runtime_error(std::string(side) + " node " + detail::quoted(n.name()) +
                                         " has an arc to no " + side + " node");
        }
    }

    void checkHookDarts() {
        for (std::size_t i = 0; i < hookNodes_.size(); ++i)
            if (!gmap_.exists(hooks_.get(i, 0)))
                throw OrvaneUnexistentDartException();
    }

    // ---- matching
    //
    // The rows live in one flat list, `stride_` ids per row: the reached
    // rows, then the left darts (the right darts follow from them, see
    // rightID). Adding a row costs no allocation of its own; nothing holds a
    // reference into the list across a row's addition.

    std::uint32_t &opp(std::size_t r, std::size_t p) { return ids_[r * stride_ + p]; }
    std::uint32_t opp(std::size_t r, std::size_t p) const { return ids_[r * stride_ + p]; }
    std::uint32_t &leftID(std::size_t r, std::size_t i) { return ids_[r * stride_ + k_ + i]; }
    std::uint32_t leftID(std::size_t r, std::size_t i) const { return ids_[r * stride_ + k_ + i]; }
    // Right node i's dart in row r, once the darts are created: a kept
    // node's is its left node's, a created node's is numbered from the
    // first created dart, row by row.
    std::uint32_t rightID(std::size_t r, std::size_t i) const {
        const std::uint32_t ci = createdAt_[i];
        return ci != NONE ? firstCreated_ + idx(r * created_.size()) + ci : leftID(r, assoc_[i]);
    }

    std::uint32_t addRow() {
        if (nrows_ >= NONE)
            throw std::length_error("too many match rows");
        ids_.append(stride_, NONE);
        return idx(nrows_++);
    }
    // A row whose ids are written later, all at once.
    std::uint32_t reserveRow() {
        if (nrows_ >= NONE)
            throw std::length_error("too many match rows");
        ids_.extend(stride_);
        return idx(nrows_++);
    }

    bool taken(std::uint32_t d) const { return (scratch_->visited[d >> 6] >> (d & 63)) & 1u; }
    void take(std::uint32_t d) { scratch_->visited[d >> 6] |= std::uint64_t(1) << (d & 63); }

    // The dart a step along dim reaches from the live dart d: its neighbour
    // for a dimension 0 to 3, d itself for any other value. A link into a
    // deleted record or past the table is refused. Every dart the matching
    // holds is live (the hooks were checked, and each step checks what it
    // reaches), and no Python code runs while it matches, so d is not
    // checked again.
    std::uint32_t step(std::uint32_t d, std::int32_t dim) const {
        if (static_cast<std::uint32_t>(dim) > 3)
            return d;
        std::uint32_t a = gmap_.rec(d).alphas[dim];
        if (a >= tableSize_)
            throw OrvaneUnexistentDartException();
        std::uint32_t t = gmap_.rec(a).id;
        if (t == NONE)
            throw OrvaneUnexistentDartException();
        return t;
    }

    // The dart a step along dim reaches from dart d, whose record rd is
    // being taken up: its neighbour for a dimension 0 to 3, d itself for
    // any other value. Only a link past the table is refused here; whether
    // the dart reached is live is checked when its own row is taken up
    // (see matchOneHook).
    std::uint32_t reach(const typename GMap::Dart &rd, std::uint32_t d, std::int32_t dim) const {
        if (static_cast<std::uint32_t>(dim) > 3)
            return d;
        const std::uint32_t t = rd.alphas[dim];
        if (t >= tableSize_)
            throw OrvaneUnexistentDartException();
        return t;
    }

    // Follows the left nodes' explicit arcs in row r, from the hook nodes.
    void propagate(std::uint32_t r) {
        if (!leftArcs_)
            return;
        nodeStack_.assign(hookNodes_.begin(), hookNodes_.end());
        while (!nodeStack_.empty()) {
            std::uint32_t x = nodeStack_.back();
            nodeStack_.pop_back();
            std::uint32_t dx = leftID(r, x);
            const auto &node = rule_.left(x);
            for (std::uint32_t d = 0; d < 4; ++d) {
                std::uint32_t a = node.arcAt(d);
                if (a == NONE)
                    continue;
                std::uint32_t t = step(dx, static_cast<std::int32_t>(d));
                if (taken(t))
                    continue;
                leftID(r, a) = t;
                take(t);
                nodeStack_.push_back(a);
            }
        }
    }

    void match() {
        tableSize_ = gmap_.size();
        nleft_ = nleft();
        stride_ = k_ + nleft_;
        for (std::size_t i = 0; i < nleft_ && !leftArcs_; ++i)
            for (std::uint32_t d = 0; d < 4; ++d)
                if (rule_.left(idx(i)).arcAt(d) != NONE)
                    leftArcs_ = true;
        scratch_->visited.assign((tableSize_ + 63) / 64, 0);
        addRow();
        for (std::size_t i = 0; i < hookNodes_.size(); ++i) {
            std::uint32_t d = hooks_.get(i, 0);
            leftID(0, hookNodes_[i]) = d;
            take(d);
        }
        propagate(0);
        if (nleft_ == 0) {
            finishRow(0);
            return;
        }

        const std::uint32_t first = hookNodes_[0];
        const std::size_t nh = hookNodes_.size();
        // dims[h * k + p]: entry p of hook node h's orbit.
        std::vector<std::int32_t> dims(nh * k_);
        for (std::size_t h = 0; h < nh; ++h)
            for (std::size_t p = 0; p < k_; ++p)
                dims[h * k_ + p] = rule_.left(hookNodes_[h]).orbit()[p];
        hookDims_.assign(dims.begin(), dims.begin() + k_);
        detail::FirstHookRows firstHook(tableSize_, scratch_->direct);
        firstHook.put(leftID(0, first), 0);
        if (nh == 1 && !leftArcs_) {
            matchOneHookFlat(first, dims, firstHook);
            return;
        }
        std::vector<std::uint32_t> rowStack{0};
        if (nh == 1) {
            matchOneHook(first, dims, firstHook, rowStack);
            return;
        }
        std::vector<std::uint32_t> cand(nh);
        while (!rowStack.empty()) {
            std::uint32_t r = rowStack.back();
            rowStack.pop_back();
            for (std::size_t p = 0; p < k_; ++p) {
                std::size_t got = 0;
                for (std::size_t h = 0; h < nh; ++h) {
                    cand[h] = NONE;
                    std::int32_t dim = dims[h * k_ + p];
                    std::uint32_t d = leftID(r, hookNodes_[h]);
                    if (d == NONE || dim == -1)
                        continue;
                    std::uint32_t t = step(d, dim);
                    if (taken(t))
                        continue;
                    cand[h] = t;
                    take(t);
                    ++got;
                }
                if (got == nh) {
                    std::uint32_t id = addRow();
                    opp(r, p) = id;
                    opp(id, p) = r;
                    for (std::size_t h = 0; h < nh; ++h)
                        leftID(id, hookNodes_[h]) = cand[h];
                    firstHook.put(cand[0], id);
                    propagate(id);
                    rowStack.push_back(id);
                } else if (got == 0) {
                    if (opp(r, p) != NONE)
                        continue;
                    std::int32_t dim0 = dims[p];
                    std::uint32_t d0 = leftID(r, first);
                    if (dim0 == -1 || d0 == NONE)
                        continue;
                    std::uint32_t known = firstHook.find(step(d0, dim0));
                    if (known != NONE)
                        opp(r, p) = known;
                } else {
                    detail::hookErrorLine("ERROR NOT ISOMORPH HOOKS!!");
                    throw OrvaneRefoldPatternException();
                }
            }
            finishRow(r);
        }
    }

    // The loop above for a single hook node: each step reaches one dart,
    // which either opens a row or, taken already, names the row it opened.
    //
    // A dart reached is checked to be live only when its own row is taken
    // up, where its record is read anyway, rather than at every step that
    // reaches it: each reached dart opens a row, every row opened is taken
    // up before the matching ends, and until then the matching reads only
    // the dart's own links (a deleted record's are none, past the table). So
    // a link to a deleted record is refused all the same, before any change,
    // with the same exception.
    void matchOneHook(std::uint32_t first, const std::vector<std::int32_t> &dims, detail::FirstHookRows &firstHook,
                      std::vector<std::uint32_t> &rowStack) {
        const std::size_t k = k_;
        while (!rowStack.empty()) {
            std::uint32_t r = rowStack.back();
            rowStack.pop_back();
            const std::uint32_t d = leftID(r, first);
            const Dart &rd = gmap_.rec(d);
            if (rd.id == NONE)
                throw OrvaneUnexistentDartException();
            for (std::size_t p = 0; p < k; ++p) {
                const std::int32_t dim = dims[p];
                if (dim == -1)
                    continue;
                const std::uint32_t t = reach(rd, d, dim);
                if (!taken(t)) {
                    take(t);
                    std::uint32_t id = addRow();
                    opp(r, p) = id;
                    opp(id, p) = r;
                    leftID(id, first) = t;
                    firstHook.put(t, id);
                    propagate(id);
                    rowStack.push_back(id);
                } else if (opp(r, p) == NONE) {
                    std::uint32_t known = firstHook.find(t);
                    if (known != NONE)
                        opp(r, p) = known;
                }
            }
            finishRow(r);
        }
    }

    static void prefetchAround(const typename GMap::Dart &rd) {
        const auto at = reinterpret_cast<std::uintptr_t>(&rd);
        __builtin_prefetch(reinterpret_cast<const void *>(at - 64));
        __builtin_prefetch(reinterpret_cast<const void *>(at + 64));
    }

    // The loop above when the hook node is the only left node that is ever
    // matched (no left node has an explicit arc). Until a row is taken up,
    // what it holds is on the stack of open rows, and the row itself is
    // written once, when it is finished: taking a row up then reads the
    // stack and the dart's record, not a row written long before.
    void matchOneHookFlat(std::uint32_t first, const std::vector<std::int32_t> &dims,
                          detail::FirstHookRows &firstHook) {
        const std::size_t k = k_;
        const std::size_t stride = stride_;
        const std::int32_t *const dim = dims.data();
        std::uint64_t *const visited = scratch_->visited.data();
        std::vector<detail::OpenRow> &open = scratch_->open;
        // Each row records whether its dart is free along freeDim_ (along 0
        // when there is none, unread), from the record read anyway. The
        // flags have room for as many rows as the rows' list, and grow with
        // it; every row's flag is written.
        const std::uint32_t freeDim = freeDim_ != NONE ? freeDim_ : 0;
        std::vector<std::uint8_t> &flags = scratch_->freeFlags;
        const auto roomForFlags = [&] {
            if (flags.size() < ids_.capacity() / stride)
                flags.resize(ids_.capacity() / stride);
            return flags.data();
        };
        std::uint8_t *freeAt = roomForFlags();
        freeKnown_ = freeDim_ != NONE;
        open.clear();
        open.push_back(detail::OpenRow{0, leftID(0, first), NONE, NONE});
        while (!open.empty()) {
            const detail::OpenRow o = open.back();
            open.pop_back();
            const std::uint32_t d = o.dart;
            const Dart &rd = gmap_.rec(d);
            if (rd.id == NONE)
                throw OrvaneUnexistentDartException();
            freeAt[o.row] = rd.alphas[freeDim] == d;
            // Darts made together sit together in the table, and the walk
            // often goes on to them: the records on either side are
            // fetched while this row is worked out.
            prefetchAround(rd);
            // Room for the rows this one may open, so that its own stays put.
            if ((nrows_ + k) * stride > ids_.capacity()) {
                ids_.reserve((nrows_ + k) * stride);
                freeAt = roomForFlags();
            }
            std::uint32_t *const row = ids_.data() + o.row * stride;
            const std::size_t at = o.from != NONE ? o.at : k;
            for (std::size_t p = 0; p < k; ++p) {
                std::uint32_t reached = p == at ? o.from : NONE;
                if (dim[p] != -1) {
                    const std::uint32_t t = reach(rd, d, dim[p]);
                    std::uint64_t &word = visited[t >> 6];
                    const std::uint64_t bit = std::uint64_t(1) << (t & 63);
                    if (!(word & bit)) {
                        word |= bit;
                        reached = reserveRow();
                        firstHook.put(t, reached);
                        __builtin_prefetch(&gmap_.rec(t));
                        open.push_back(detail::OpenRow{reached, t, o.row, idx(p)});
                    } else if (reached == NONE) {
                        reached = firstHook.find(t);
                    }
                }
                row[p] = reached;
            }
            // The other left nodes stay unmatched.
            if (nleft_ > 1)
                std::fill(row + k, row + stride, NONE);
            row[k + first] = d;
            finishRowAt(o.row, row);
        }
    }

    // What the rows must hold for the rewriting, and where the created darts
    // will be, read before the matching so that it can finish each row as it
    // leaves it.
    void planRows() {
        created_ = rule_.createdRightNodesID();
        kept_ = rule_.keptRightNodesID();
        assoc_ = rule_.rightAssociations();
        createdAt_.assign(nright(), NONE);
        for (std::size_t j = 0; j < created_.size(); ++j)
            createdAt_[created_[j]] = idx(j);
        // The positions where some right node links, with one such node.
        linking_.assign(k_, NONE);
        for (std::size_t i = 0; i < nright(); ++i) {
            const std::vector<std::int32_t> &orbit = rule_.right(idx(i)).orbit();
            for (std::size_t j = 0; j < k_; ++j)
                if (orbit[j] >= 0 && orbit[j] <= 3 && linking_[j] == NONE)
                    linking_[j] = idx(i);
        }
        linkedAt_.clear();
        for (std::size_t j = 0; j < k_; ++j)
            if (linking_[j] != NONE)
                linkedAt_.push_back(idx(j));
        freeDim_ = freeArcDim();
    }

    // A dimension d along which the only links the rule makes are those of
    // one explicit arc between a node kept from the first hook node and a
    // created node (given in either direction or both): no orbit position
    // of any right node gives d, and no other arc runs along d. Then, in
    // each row, the relinking's one step along d links the row's first-hook
    // dart x to its new dart y, and nothing else it does reads or writes a
    // link along d but the same step of other rows, each on darts of its
    // own. Such a step writes x only to free it (when the other row's dart
    // named x along d), never to link it elsewhere: so if x was free along
    // d when matched it is still free at its own step, as is y, new, and
    // the step comes down to writing x -> y and y -> x. The matching
    // records which first-hook darts were free along d; only those are
    // linked without reading x's record. None if there is no such
    // dimension.
    std::uint32_t freeArcDim() const {
        if (hookNodes_.size() != 1)
            return NONE;
        for (std::uint32_t d = 0; d < 4; ++d) {
            bool fits = true;
            std::uint32_t p = NONE, q = NONE;
            for (std::size_t i = 0; i < right_.size() && fits; ++i) {
                for (std::int32_t dim : right_[i].orbit)
                    fits = fits && dim != static_cast<std::int32_t>(d);
                const std::uint32_t t = right_[i].arcs[d];
                if (t == NONE)
                    continue;
                const std::uint32_t lo = std::min(idx(i), t), hi = std::max(idx(i), t);
                fits = fits && (p == NONE || (p == lo && q == hi));
                p = lo;
                q = hi;
            }
            if (!fits || p == NONE)
                continue;
            const bool pKept = createdAt_[p] == NONE, qKept = createdAt_[q] == NONE;
            const std::uint32_t kept = pKept ? p : q;
            if (pKept != qKept && assoc_[kept] == hookNodes_[0])
                return d;
        }
        return NONE;
    }

    // Row r is complete once the matching has gone through all its
    // positions. If it lacks what the rewriting needs, it is remembered
    // when it is the first such row, for checkRows.
    void finishRow(std::uint32_t r) { finishRowAt(r, ids_.data() + r * stride_); }

    // The same on row r's ids at `row`.
    void finishRowAt(std::uint32_t r, const std::uint32_t *row) {
        const std::uint32_t *left = row + k_;
        bool bad = false;
        for (std::uint32_t i : kept_)
            bad = bad || left[assoc_[i]] == NONE;
        for (std::uint32_t j : linkedAt_)
            bad = bad || row[j] == NONE;
        if (bad)
            firstBadRow_ = std::min(firstBadRow_, r);
    }

    // The limits the rewriting relies on, on the complete row list: the
    // first row that breaks one, in row order, is refused.
    void checkRows() {
        if (firstBadRow_ == NONE)
            return;
        const std::uint32_t r = firstBadRow_;
        for (std::uint32_t i : kept_)
            if (leftID(r, assoc_[i]) == NONE)
                throw std::runtime_error("left node " + detail::quoted(rule_.left(assoc_[i]).name()) +
                                         " of kept right node " + detail::quoted(rule_.right(i).name()) +
                                         " is unmatched in row " + std::to_string(r));
        for (std::uint32_t j : linkedAt_)
            if (opp(r, j) == NONE)
                throw std::runtime_error("row " + std::to_string(r) + " reaches no row at position " +
                                         std::to_string(j) + ", where right node " +
                                         detail::quoted(rule_.right(linking_[j]).name()) + " links");
    }

    // ---- rewriting

    void snapshotRightNodes() {
        right_.reserve(nright());
        for (std::size_t i = 0; i < nright(); ++i) {
            const auto &n = rule_.right(idx(i));
            RightNode s{{n.arcAt(0), n.arcAt(1), n.arcAt(2), n.arcAt(3)}, n.orbit(), n.slots(), false};
            s.engaged = anyEngaged(s.slots, std::make_index_sequence<Slots::size>{});
            anyEngaged_ = anyEngaged_ || s.engaged;
            right_.push_back(std::move(s));
        }
    }

    template <std::size_t... S>
    static bool anyEngaged(const Slots &slots, std::index_sequence<S...>) {
        return (... || static_cast<bool>(get<S>(slots)));
    }

    // The created darts are appended from the table's end as it was when
    // matched, where rightID numbers them.
    void createDarts() {
        const std::size_t nc = created_.size();
        const std::uint64_t m = std::uint64_t(nrows_) * nc;
        std::uint64_t before = gmap_.changeCount();
        std::uint32_t c = gmap_.appendDarts(m);
        // Building the default row runs Python; appending is one change.
        if (m > 0 && (gmap_.changeCount() != before + 1 || c != tableSize_))
            throw std::runtime_error("the G-map changed while the rule was applied");
        firstCreated_ = c;
    }

    template <std::size_t... S>
    void evaluateSlots(const Slots &slots, const Context &ctx, std::index_sequence<S...>) {
        using Eval = SlotEvaluation<Modeler>;
        ((get<S>(slots) ? void(get<S>(values_).emplace_back(ctx.rid(), Eval::value(*get<S>(slots), ctx))) : void()),
         ...);
    }

    // Room for one value per row in each kind some right node computes.
    template <std::size_t... S>
    void reserveValues(std::index_sequence<S...>) {
        std::size_t per[] = {(static_cast<void>(S), std::size_t(0))...};
        for (const RightNode &n : right_)
            ((per[S] += get<S>(n.slots) ? 1 : 0), ...);
        ((get<S>(values_).reserve(per[S] * nrows_)), ...);
    }

    void evaluate() {
        if (!anyEngaged_)
            return;
        reserveValues(std::make_index_sequence<Slots::size>{});
        std::uint64_t before = gmap_.changeCount();
        // One context moved from node to node; each expression gets a copy.
        // The left darts of a row are carved from a block of rows, which
        // the contexts that name it keep alive.
        constexpr std::size_t kLeftBlockRows = 1024;
        Context ctx(modeler_.get(), rule_, gmap_, LeftDarts(), 0, 0, NONE, NONE, keep_);
        engineKeep(ctx.keep());
        LeftDarts block;
        std::size_t blockStart = 0;
        for (std::size_t r = 0; r < nrows_; ++r) {
            if (r == 0 || r - blockStart >= kLeftBlockRows) {
                blockStart = r;
                const std::size_t n = std::min(kLeftBlockRows, nrows_ - r);
                block = LeftDarts::make(n * nleft_);
                std::uint32_t *out = block.data();
                for (std::size_t j = 0; j < n; ++j) {
                    const std::uint32_t *b = ids_.data() + (r + j) * stride_ + k_;
                    std::copy(b, b + nleft_, out + j * nleft_);
                }
            }
            ctx.moveToRow(block.slice((r - blockStart) * nleft_, idx(nleft_)), idx(r));
            for (std::size_t i = 0; i < right_.size(); ++i) {
                if (!right_[i].engaged)
                    continue;
                std::uint32_t a = assoc_[i];
                ctx.moveToNode(idx(i), a == NONE ? NONE : leftID(r, a), rightID(r, i));
                evaluateSlots(right_[i].slots, ctx, std::make_index_sequence<Slots::size>{});
                if (gmap_.changeCount() != before)
                    throw std::runtime_error("the G-map changed while the expressions of the rule ran");
            }
        }
    }

    // The one linking rule of the G-map, on darts known live: every dart a
    // row holds was checked when it was matched or created, and the G-map
    // has not changed since (no Python code runs between the check after
    // the expressions and the end of the relinking). The old neighbours
    // are still checked to lie in the table. Linking two darts already
    // linked to each other changes nothing (both are freed, then linked
    // again), so it is skipped: an implicit arc is met from both of its
    // rows, and a kept node's arcs are mostly in place. While every link
    // of the G-map has its reverse, x -> y alone tells, without reading y.
    using Dart = typename GMap::Dart;
    void link(std::uint32_t d, std::uint32_t x, Dart &dx, std::uint32_t y) {
        std::uint32_t nx = dx.alphas[d];
        if (nx == y && twoSided_)
            return;
        Dart &dy = gmap_.rec(y);
        std::uint32_t ny = dy.alphas[d];
        if (nx == y && ny == x)
            return;
        if (nx >= tableSize_ || ny >= tableSize_)
            throw OrvaneUnexistentDartException();
        (nx == x ? dx : gmap_.rec(nx)).alphas[d] = nx;
        (ny == y ? dy : gmap_.rec(ny)).alphas[d] = ny;
        dx.alphas[d] = y;
        dy.alphas[d] = x;
        linked_ = true;
    }

    // Each right node's links in one list, in the order the relinking makes
    // them: its explicit arcs, by dimension, to a node of the same row, then
    // the positions of its orbit that give a dimension, to the same node of
    // the row reached there. An arc whose reverse was made earlier in the
    // same row, with no link along its dimension since, would find its two
    // darts linked to each other already: it is left out. So is, while
    // every link of the G-map has its reverse, an orbit link that the
    // matching found in place (see inPlace).
    struct Link {
        std::uint32_t dim;
        std::uint32_t target; // a right node, or an orbit position
        bool orbit;
    };

    // Whether right node i's orbit link along d, at a position where the
    // first hook node's orbit gives d too, links darts the matching found
    // linked along d, when every link of the G-map has its reverse: the
    // node is kept from the first hook node, so in each row its dart is
    // the row's first-hook dart, and the row reached at that position was
    // reached along d, from that dart or to it. The relinking leaves those
    // links as they are: the node makes no other link along d (every
    // position of its orbit that gives d is one where the hook's orbit
    // gives d) and no explicit arc along d starts or ends at it.
    bool inPlace(std::size_t i, std::uint32_t d) const {
        if (hookNodes_.empty() || assoc_[i] != hookNodes_[0] || arcAlong(i, d))
            return false;
        for (std::size_t j = 0; j < k_; ++j)
            if (right_[i].orbit[j] == static_cast<std::int32_t>(d) && hookDims_[j] != right_[i].orbit[j])
                return false;
        return true;
    }

    // Whether an explicit arc along d starts or ends at right node i.
    bool arcAlong(std::size_t i, std::uint32_t d) const {
        if (right_[i].arcs[d] != NONE)
            return true;
        for (const RightNode &n : right_)
            if (n.arcs[d] == i)
                return true;
        return false;
    }

    // Whether created node i's orbit links along d can be written straight
    // into its darts: dart x of row r takes as neighbour the same node's
    // dart y of the row r reaches at that orbit position. With one hook node
    // and every link of the G-map two-sided, the row reached from r's row at
    // a position reaches r's row back at the same position, so y takes x:
    // the pairs partition the node's darts. The linking rule, run in plan
    // order, gives the same result when nothing else links the node along
    // d: the darts are new, hence free, before their one pair is linked,
    // and the pair is met a second time already linked. So no other orbit
    // position of the node may give d, and no explicit arc along d may
    // start or end at it.
    bool sewnInPlace(std::size_t i, std::uint32_t d) const {
        if (!twoSided_ || hookNodes_.size() != 1 || arcAlong(i, d))
            return false;
        std::size_t given = 0;
        for (std::size_t j = 0; j < k_; ++j)
            given += right_[i].orbit[j] == static_cast<std::int32_t>(d);
        return given == 1;
    }

    void planLinks(std::vector<Link> &links, std::vector<std::size_t> &linksOf) const {
        struct Made {
            std::uint32_t node, dim, target;
            bool orbit;
        };
        std::vector<Made> made;
        linksOf.assign(right_.size() + 1, 0);
        for (std::size_t i = 0; i < right_.size(); ++i) {
            for (std::uint32_t d = 0; d < 4; ++d) {
                std::uint32_t n = right_[i].arcs[d];
                if (n == NONE)
                    continue;
                bool redundant = false;
                for (std::size_t e = made.size(); e-- > 0;) {
                    if (made[e].dim != d)
                        continue;
                    redundant = !made[e].orbit && made[e].node == n && made[e].target == i && n != i;
                    break;
                }
                made.push_back(Made{idx(i), d, n, false});
                if (!redundant)
                    links.push_back(Link{d, n, false});
            }
            for (std::size_t j = 0; j < k_; ++j) {
                std::int32_t dim = right_[i].orbit[j];
                if (dim < 0 || dim > 3)
                    continue;
                const auto d = static_cast<std::uint32_t>(dim);
                made.push_back(Made{idx(i), d, idx(j), true});
                if (!(twoSided_ && hookDims_.size() == k_ && hookDims_[j] == dim && inPlace(i, d)))
                    links.push_back(Link{d, idx(j), true});
            }
            linksOf[i + 1] = links.size();
        }
    }

    void relink() {
        tableSize_ = gmap_.size();
        twoSided_ = !gmap_.mayHaveOneSidedLinks();
        std::vector<Link> links;
        std::vector<std::size_t> linksOf;
        planLinks(links, linksOf);
        // Copied out of the members: the links written below are 32-bit
        // values the compiler could not otherwise keep apart from them.
        const std::size_t nr = right_.size();
        const std::size_t stride = stride_;
        const std::size_t rows = nrows_;
        const std::uint32_t *const ids = ids_.data();
        const std::size_t nc = created_.size();
        const std::uint32_t c = firstCreated_;
        // The plan as one list of steps for a row. A right node's dart in a
        // row is its left node's, at its place in the row, or, for a created
        // node, numbered from c row by row: found without reading the row.
        enum : std::uint32_t { kArc, kCreatedOrbit, kKeptOrbit, kFreeArc };
        struct Step {
            std::uint32_t dim, kind;
            std::uint32_t xc, xp; // the linking node: created index, or place
            std::uint32_t target; // for an arc the other node, else an orbit position
            std::uint32_t yc, yp; // for an arc, the other node as above
        };
        const auto place = [&](std::size_t i) { return createdAt_[i] != NONE ? NONE : idx(k_ + assoc_[i]); };
        std::vector<Step> steps, sewn;
        for (std::size_t i = 0; i < nr; ++i)
            for (std::size_t e = linksOf[i]; e < linksOf[i + 1]; ++e) {
                const Link &l = links[e];
                std::uint32_t kind = kArc;
                if (l.orbit)
                    kind = createdAt_[i] != NONE ? kCreatedOrbit : kKeptOrbit;
                else if (freeKnown_ && l.dim == freeDim_)
                    kind = kFreeArc;
                const std::uint32_t y = l.orbit ? NONE : l.target;
                const Step st{l.dim, kind, createdAt_[i], place(i), l.target,
                              y == NONE ? NONE : createdAt_[y], y == NONE ? NONE : place(y)};
                (kind == kCreatedOrbit && sewnInPlace(i, l.dim) ? sewn : steps).push_back(st);
            }
        // Row by row in blocks: first the created darts' links that pair
        // them among themselves, written dart by dart in table order (see
        // sewnInPlace), then the other steps. A block's rows and created
        // darts are still in the cache for its second pass. The arc along
        // freeDim_ links a dart recorded free when matched without reading
        // its record (see freeArcDim).
        const std::uint8_t *const freeAt = scratch_->freeFlags.data();
        const Step *const first = steps.data();
        const Step *const last = first + steps.size();
        constexpr std::size_t kBlockRows = 1024;
        for (std::size_t b = 0; b < rows; b += kBlockRows) {
            const std::size_t e = std::min(rows, b + kBlockRows);
            if (!sewn.empty()) {
                for (std::size_t r = b; r < e; ++r) {
                    const std::uint32_t *row = ids + r * stride;
                    const std::uint32_t made = c + idx(r * nc);
                    for (const Step &st : sewn) {
                        const std::uint32_t x = made + st.xc;
                        const std::uint32_t y = c + idx(row[st.target] * nc) + st.xc;
                        gmap_.rec(x).alphas[st.dim] = y;
                        linked_ = linked_ || x != y;
                    }
                }
            }
            for (std::size_t r = b; r < e; ++r) {
                const std::uint32_t *row = ids + r * stride;
                const std::uint32_t made = c + idx(r * nc);
                for (const Step *st = first; st != last; ++st) {
                    const Step &s = *st;
                    const std::uint32_t x = s.xc != NONE ? made + s.xc : row[s.xp];
                    std::uint32_t y;
                    if (s.kind == kArc || s.kind == kFreeArc)
                        y = s.yc != NONE ? made + s.yc : row[s.yp];
                    else if (s.kind == kCreatedOrbit)
                        y = c + idx(row[s.target] * nc) + s.xc;
                    else
                        y = ids[row[s.target] * stride + s.xp];
                    if (s.kind == kFreeArc && freeAt[r]) {
                        gmap_.rec(x).alphas[s.dim] = y;
                        gmap_.rec(y).alphas[s.dim] = x;
                        linked_ = true;
                    } else {
                        link(s.dim, x, gmap_.rec(x), y);
                    }
                }
            }
        }
        if (linked_)
            gmap_.noteChange();
    }

    // Each computed value goes into its dart's row, kind by kind and, within
    // a kind, in the order of evaluation (row by row, node by node), so that
    // a slot written twice keeps the later value. The values replaced stay
    // in the lists and are released with them, once all are written.
    template <std::size_t... S>
    void writeBack(std::index_sequence<S...>) {
        ((writeKind<S>()), ...);
    }
    template <std::size_t S>
    void writeKind() {
        for (auto &v : get<S>(values_))
            gmap_.template exchangeSlot<S>(v.first, v.second);
    }
    void writeBack() { writeBack(std::make_index_sequence<Slots::size>{}); }

    static std::uint32_t idx(std::size_t i) { return static_cast<std::uint32_t>(i); }

    WeakRef<Modeler> modeler_;
    GMap &gmap_;
    const Rule &rule_;
    const InputHooks &hooks_;
    Keep keep_;

    IdList hookNodes_;
    std::size_t k_ = 0;
    std::size_t nleft_ = 0;
    std::size_t stride_ = 0;
    std::size_t nrows_ = 0;
    std::size_t tableSize_ = 0;
    bool leftArcs_ = false;
    // The first dart the application created.
    std::uint32_t firstCreated_ = 0;
    bool anyEngaged_ = false;
    bool linked_ = false;
    // Every link of the G-map has its reverse (see link).
    bool twoSided_ = false;
    // See freeArcDim; whether the matching recorded its flags.
    std::uint32_t freeDim_ = NONE;
    bool freeKnown_ = false;
    // The first hook node's orbit, as matched.
    std::vector<std::int32_t> hookDims_;
    std::vector<std::uint32_t> nodeStack_;
    IdList created_, kept_, assoc_;
    // Per right node, its place among the created nodes (none if kept).
    IdList createdAt_;
    // Per orbit position, a right node that links there (none if none
    // does), and the positions where one does.
    IdList linking_, linkedAt_;
    // The first row, in row order, that the rewriting cannot take.
    std::uint32_t firstBadRow_ = NONE;
    std::vector<RightNode> right_;
    detail::Scratch::Lease scratch_;
    // The rows, flat (see match).
    detail::IdBuffer &ids_ = scratch_->ids;
    Values values_ = detail::ValueLists<typename Modeler::Row>::make();
};

// Applies `rule` to `gmap` from `hooks`. `modeler` is the one the
// expressions' contexts show; `keep` goes into every context.
template <class Modeler>
void applyRuleCore(const Modeler &modeler, typename Modeler::GMap &gmap, const IRule<Modeler> &rule,
                   const InputHooks &hooks,
                   typename ContextKeep<Modeler>::type keep = typename ContextKeep<Modeler>::type()) {
    RuleApplication<Modeler> app(modeler, gmap, rule, hooks, std::move(keep));
    app.run();
}

} // namespace orvane
