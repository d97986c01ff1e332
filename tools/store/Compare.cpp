// SPDX-License-Identifier: MIT
// CIEDE2000 of measured patches against a reference.
#include "tools/store/Compare.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace tn::store {

namespace {

// The latest successful measurement with Lab (or a spectrum) of each patch.
std::map<int, const Measurement*> latestByPatch(const std::vector<Measurement>& measurements) {
    std::map<int, const Measurement*> latest;
    // Later entries overwrite earlier ones, so "latest" means last in the vector: callers must
    // pass measurements oldest first. The map points into that vector, which must outlive it.
    for (const Measurement& m : measurements) {
        // A failed repeat never displaces a good reading: if patch 4 succeeds and then fails, the
        // first result stands.
        if (m.resultCode == 0 && m.patchIndex && (m.lab || m.spectrum))
            latest[*m.patchIndex] = &m;
    }
    return latest;
}

std::optional<sim::Observer> observerFromName(const std::string& name) {
    if (name == "2" || name.empty())
        return sim::Observer::TwoDegree;
    if (name == "10")
        return sim::Observer::TenDegree;
    return std::nullopt;
}

// An empty name matches anything: "" agrees with "D50", while "D65" and "D50" differ.
bool sameConditions(const Measurement& a, const Measurement& b) {
    const auto same = [](const std::string& x, const std::string& y) {
        return x.empty() || y.empty() || x == y;
    };
    return same(a.illuminant, b.illuminant) && same(a.observer, b.observer);
}

// The spectrum comes from the first argument and the viewing conditions from the second, so
// passing one measurement twice gives its own Lab.
std::optional<std::array<double, 3>>
labFromSpectrum(const Measurement& reference, const Measurement& measured, const sim::ColorTables* tables) {
    if (!tables || !reference.spectrum)
        return std::nullopt;
    const Spectrum& s = *reference.spectrum;
    // The tables fit one grid only, and the size check also keeps the copy below within the
    // fixed-size array.
    if (s.start != sim::kFirstWavelength || s.step != sim::kWavelengthStep ||
        s.values.size() != static_cast<size_t>(sim::kSampleCount))
        return std::nullopt;
    const auto illuminant =
        sim::illuminantFromName(measured.illuminant.empty() ? "D65" : measured.illuminant);
    const auto observer = observerFromName(measured.observer);
    if (!illuminant || !observer)
        return std::nullopt;
    sim::Spectrum reflectance{};
    std::copy(s.values.begin(), s.values.end(), reflectance.begin());
    // The white point must use the same illuminant and observer as the XYZ, or neutral patches
    // would gain a false tint.
    const sim::Lab lab = sim::xyzToLab(tables->reflectanceToXYZ(reflectance, *illuminant, *observer),
                                       tables->whitePoint(*illuminant, *observer));
    return std::array<double, 3>{lab.L, lab.a, lab.b};
}

} // namespace

std::vector<PatchDifference> Comparison::worst(size_t count) const {
    // Sorting a copy leaves patches in index order. The stable sort keeps ties in that order too:
    // differences 1.2, 3.0, 3.0 for patches 1, 2, 3 with count 2 give patches 2, 3.
    std::vector<PatchDifference> sorted = patches;
    std::stable_sort(sorted.begin(), sorted.end(), [](const PatchDifference& a, const PatchDifference& b) {
        return a.deltaE2000 > b.deltaE2000;
    });
    if (sorted.size() > count)
        sorted.resize(count);
    return sorted;
}

std::optional<Comparison> compareMeasurements(const std::vector<Measurement>& measured,
                                              const std::vector<Measurement>& reference,
                                              const sim::ColorTables* tables, std::string* error) {
    const auto references = latestByPatch(reference);
    Comparison result;
    // The map iterates by ascending index, which orders both patches and missing. Reference
    // patches that were not measured are never visited.
    for (const auto& [index, m] : latestByPatch(measured)) {
        const auto found = references.find(index);
        const auto measuredLab = m->lab ? m->lab : labFromSpectrum(*m, *m, tables);
        // A patch also counts as missing when its own Lab can be neither read nor computed.
        if (found == references.end() || !measuredLab) {
            result.missing.push_back(index);
            continue;
        }
        const Measurement& r = *found->second;
        std::optional<std::array<double, 3>> lab;
        if (r.lab && sameConditions(*m, r))
            lab = r.lab;
        else
            lab = labFromSpectrum(r, *m, tables);
        if (!lab) {
            result.missing.push_back(index);
            continue;
        }
        PatchDifference d;
        d.patchIndex = index;
        d.patchName = m->patchName.empty() ? r.patchName : m->patchName;
        d.measured = *measuredLab;
        d.reference = *lab;
        d.deltaE2000 = sim::deltaE2000({d.measured[0], d.measured[1], d.measured[2]},
                                       {d.reference[0], d.reference[1], d.reference[2]});
        result.patches.push_back(d);
    }
    // Returning here also keeps the mean below from dividing by zero.
    if (result.patches.empty()) {
        *error = "no patch of the session has a reference to compare with";
        return std::nullopt;
    }
    double sum = 0;
    for (const PatchDifference& d : result.patches) {
        sum += d.deltaE2000;
        result.maximum = std::max(result.maximum, d.deltaE2000);
    }
    result.mean = sum / static_cast<double>(result.patches.size());
    return result;
}

} // namespace tn::store
