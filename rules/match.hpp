// The matching of a rule application: the left pattern unfolded from the
// hook darts into match rows, depth first, each dart taken by one row at
// most, and the rows checked against what the rewriting needs of them.
//
// The matching reads the G-map and never changes it, and runs no Python
// code: every refusal here leaves the G-map as it was.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "../kernel/common.hpp"
#include "hooks.hpp"
#include "node.hpp"
#include "right_links.hpp"
#include "scratch.hpp"

namespace orvane {

// The rows one matching found, flat in the working storage it leased: per
// row, the row reached at each of the k positions of the first hook node's
// orbit (none if none), then the dart of each left node (none if
// unmatched). The right darts follow from them (see RightLinks). The rows
// hold the lease, so that what they point to lives exactly as long as they
// do; they are moved, never copied.
struct MatchRows {
    explicit MatchRows(detail::Scratch::Lease lease) : lease_(std::move(lease)) {}
    MatchRows(MatchRows &&) noexcept = default;
    MatchRows(const MatchRows &) = delete;
    MatchRows &operator=(const MatchRows &) = delete;

    const std::uint32_t *ids = nullptr;
    std::size_t k = 0;
    std::size_t nleft = 0;
    std::size_t stride = 0;
    std::size_t count = 0;
    // No explicit arc replaced a row's first-hook dart: each is the dart
    // the walk along the first hook node's orbit reached.
    bool hookDartsReached = true;
    // Per row, whether its first-hook dart was free along freeDim when
    // matched (null, and freeDim none, when not recorded).
    std::uint32_t freeDim = NONE;
    const std::uint8_t *freeFlags = nullptr;

    const std::uint32_t *row(std::size_t r) const { return ids + r * stride; }
    std::uint32_t opp(std::size_t r, std::size_t p) const { return ids[r * stride + p]; }
    std::uint32_t left(std::size_t r, std::size_t i) const { return ids[r * stride + k + i]; }

private:
    detail::Scratch::Lease lease_;
};

// One matching of `rule`'s left pattern in `gmap` from `hooks`, whose
// count, hook darts and rule were checked, in working storage it leases
// and hands on to the rows it finds; `rl` tells what the rewriting needs of
// each row.
template <class GMap, class Rule>
class Matching {
public:
    using Dart = typename GMap::Dart;

    Matching(const GMap &gmap, const Rule &rule, const InputHooks &hooks, const std::vector<std::uint32_t> &hookNodes,
             const RightLinks &rl)
        : gmap_(gmap), rule_(rule), hooks_(hooks), hookNodes_(hookNodes), rl_(rl), scratch_(*lease_),
          ids_(scratch_.ids), k_(rl.linking.size()), linkedAt_(rl.linkedAt) {
        for (std::uint32_t i : rl.kept)
            keptLeft_.push_back(rl.nodes[i].left);
    }

    // Finds the rows; when `freeDim` is a dimension and the walk takes the
    // flat form, records per row whether its first-hook dart is free along
    // it. Refuses a row the rewriting cannot take (see checkRows). Once
    // only: the rows take the working storage with them.
    MatchRows run(std::uint32_t freeDim) && {
        match(freeDim);
        checkRows();
        MatchRows out(std::move(lease_));
        out.ids = ids_.data();
        out.k = k_;
        out.nleft = nleft_;
        out.stride = stride_;
        out.count = nrows_;
        out.hookDartsReached = hookDartsReached_;
        if (freeKnown_) {
            out.freeDim = freeDim;
            out.freeFlags = scratch_.freeFlags.data();
        }
        return out;
    }

private:
    std::uint32_t &opp(std::size_t r, std::size_t p) { return ids_[r * stride_ + p]; }
    std::uint32_t opp(std::size_t r, std::size_t p) const { return ids_[r * stride_ + p]; }
    std::uint32_t &leftID(std::size_t r, std::size_t i) { return ids_[r * stride_ + k_ + i]; }
    std::uint32_t leftID(std::size_t r, std::size_t i) const { return ids_[r * stride_ + k_ + i]; }

    std::uint32_t addRow() {
        if (nrows_ >= NONE)
            throw std::length_error("too many match rows");
        ids_.append(stride_, NONE);
        return asId(nrows_++);
    }
    // A row whose ids are written later, all at once.
    std::uint32_t reserveRow() {
        if (nrows_ >= NONE)
            throw std::length_error("too many match rows");
        ids_.extend(stride_);
        return asId(nrows_++);
    }

    bool taken(std::uint32_t d) const { return (scratch_.visited[d >> 6] >> (d & 63)) & 1u; }
    void take(std::uint32_t d) { scratch_.visited[d >> 6] |= std::uint64_t(1) << (d & 63); }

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
    std::uint32_t reach(const Dart &rd, std::uint32_t d, std::int32_t dim) const {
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
                if (a == hookNodes_[0])
                    hookDartsReached_ = false;
                nodeStack_.push_back(a);
            }
        }
    }

    void match(std::uint32_t freeDim) {
        tableSize_ = gmap_.size();
        nleft_ = rule_.leftsize();
        stride_ = k_ + nleft_;
        for (std::size_t i = 0; i < nleft_ && !leftArcs_; ++i)
            for (std::uint32_t d = 0; d < 4; ++d)
                if (rule_.left(asId(i)).arcAt(d) != NONE)
                    leftArcs_ = true;
        scratch_.visited.assign((tableSize_ + 63) / 64, 0);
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
        detail::FirstHookRows firstHook(tableSize_, scratch_.direct);
        firstHook.put(leftID(0, first), 0);
        if (nh == 1 && !leftArcs_) {
            matchOneHookFlat(first, dims, firstHook, freeDim);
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

    static void prefetchAround(const Dart &rd) {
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
                          detail::FirstHookRows &firstHook, std::uint32_t watched) {
        const std::size_t k = k_;
        const std::size_t stride = stride_;
        const std::int32_t *const dim = dims.data();
        std::uint64_t *const visited = scratch_.visited.data();
        std::vector<detail::OpenRow> &open = scratch_.open;
        // Each row records whether its dart is free along the watched
        // dimension (along 0 when there is none, unread), from the record
        // read anyway. The flags have room for as many rows as the rows'
        // list, and grow with it; every row's flag is written.
        const std::uint32_t freeDim = watched != NONE ? watched : 0;
        std::vector<std::uint8_t> &flags = scratch_.freeFlags;
        const auto roomForFlags = [&] {
            if (flags.size() < ids_.capacity() / stride)
                flags.resize(ids_.capacity() / stride);
            return flags.data();
        };
        std::uint8_t *freeAt = roomForFlags();
        freeKnown_ = watched != NONE;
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
                        open.push_back(detail::OpenRow{reached, t, o.row, asId(p)});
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

    // Row r is complete once the matching has gone through all its
    // positions. If it lacks what the rewriting needs, it is remembered
    // when it is the first such row, for checkRows.
    void finishRow(std::uint32_t r) { finishRowAt(r, ids_.data() + r * stride_); }

    // The same on row r's ids at `row`.
    void finishRowAt(std::uint32_t r, const std::uint32_t *row) {
        const std::uint32_t *left = row + k_;
        bool bad = false;
        for (std::uint32_t a : keptLeft_)
            bad = bad || left[a] == NONE;
        for (std::uint32_t j : linkedAt_)
            bad = bad || row[j] == NONE;
        if (bad)
            firstBadRow_ = std::min(firstBadRow_, r);
    }

    // The limits the rewriting relies on, on the complete row list: the
    // first row that breaks one, in row order, is refused.
    void checkRows() const {
        if (firstBadRow_ == NONE)
            return;
        const std::uint32_t r = firstBadRow_;
        for (std::uint32_t i : rl_.kept) {
            const std::uint32_t a = rl_.nodes[i].left;
            if (leftID(r, a) == NONE)
                throw std::runtime_error("left node " + quotedName(rule_.left(a).name()) + " of kept right node " +
                                         quotedName(rule_.right(i).name()) + " is unmatched in row " +
                                         std::to_string(r));
        }
        for (std::uint32_t j : rl_.linkedAt)
            if (opp(r, j) == NONE)
                throw std::runtime_error("row " + std::to_string(r) + " reaches no row at position " +
                                         std::to_string(j) + ", where right node " +
                                         quotedName(rule_.right(rl_.linking[j]).name()) + " links");
    }


    const GMap &gmap_;
    const Rule &rule_;
    const InputHooks &hooks_;
    const std::vector<std::uint32_t> &hookNodes_;
    const RightLinks &rl_;
    detail::Scratch::Lease lease_;
    detail::Scratch &scratch_;
    detail::IdBuffer &ids_;
    std::size_t k_;
    std::size_t nleft_ = 0;
    std::size_t stride_ = 0;
    std::size_t nrows_ = 0;
    std::size_t tableSize_ = 0;
    bool leftArcs_ = false;
    bool hookDartsReached_ = true;
    bool freeKnown_ = false;
    std::vector<std::uint32_t> nodeStack_;
    // What finishing a row checks: each kept right node's left node, and
    // the positions where a right node links.
    std::vector<std::uint32_t> keptLeft_, linkedAt_;
    // The first row, in row order, that the rewriting cannot take.
    std::uint32_t firstBadRow_ = NONE;
};

} // namespace orvane
