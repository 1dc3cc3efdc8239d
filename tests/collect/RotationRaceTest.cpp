// A product that rotates at any moment of a pass: a seeded random schedule places appends and
// renames at every point a pass passes through, with lines that look alike, and judges what
// arrived against what the product wrote: every line once, in the order it was written.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "collect/CollectorFixture.h"

using namespace testsupport;

namespace {

// How the product's lines look. Both make every line end in the same bytes.
enum class LineShape
{
    CommonTail,  // a trailing run of fixed fields, as many products write
    FixedWidth,  // every line of the same length, numbers padded
};

struct RaceFigures
{
    std::size_t rotations = 0;
    std::size_t written = 0;
    std::size_t lost = 0;
    std::size_t repeated = 0;
    std::size_t outOfOrder = 0;
};

class RotationRace : public CollectorFixture, public ::testing::WithParamInterface<LineShape>
{
protected:
    std::string LineOf(std::size_t id) const
    {
        char number[32];
        std::snprintf(number, sizeof number, "%09zu", id);
        if (GetParam() == LineShape::FixedWidth)
            return std::string(number) + ",aaaa,bbbb,cccc,dddd,eeee,ffff,gggg,hhhh,iiii,jjjj,kkkk,llll,OK";
        return "r" + std::to_string(id) + ",f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13";
    }
    std::string IdOf(std::size_t id) const
    {
        char number[32];
        std::snprintf(number, sizeof number, "%09zu", id);
        return GetParam() == LineShape::FixedWidth ? std::string(number) : "r" + std::to_string(id);
    }

    void Append(std::size_t count)
    {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += LineOf(m_nWritten++) + "\n";
        AppendFile(LogFile("current.log"), text);
    }
    void Rotate()
    {
        char name[32];
        std::snprintf(name, sizeof name, "fw_%05zu.log", ++m_figures.rotations);
        ASSERT_EQ(std::rename(LogFile("current.log").c_str(), LogFile(name).c_str()), 0);
        WriteFile(LogFile("current.log"), "");
    }
    // What the product does at one moment: nothing, some lines, a rotation, or both.
    void Act(std::mt19937& random)
    {
        const unsigned roll = random() % 100;
        if (roll < 35)
            return;
        if (roll < 90)
        {
            // Now and then past a checkpoint of 1000 lines.
            Append(random() % 20 == 0 ? 1000 + random() % 600 : 1 + random() % 40);
            return;
        }
        Append(random() % 5);
        Rotate();
        if (random() % 2 == 0)
            Append(1 + random() % 10);
    }

    RaceFigures Judge()
    {
        RaceFigures figures = m_figures;
        figures.written = m_nWritten;
        std::map<std::string, std::size_t> expectedIndex;
        for (std::size_t id = 0; id < m_nWritten; ++id)
            expectedIndex[IdOf(id)] = id;
        std::map<std::string, int> seen;
        long last = -1;
        for (const std::string& id : Delivered())
        {
            if (++seen[id] > 1)
                ++figures.repeated;
            const auto found = expectedIndex.find(id);
            if (found == expectedIndex.end())
                continue;
            if (static_cast<long>(found->second) < last)
            {
                if (figures.outOfOrder < 5)
                    std::printf("[ rotation race ] line %ld arrived after line %ld\n", static_cast<long>(found->second), last);
                ++figures.outOfOrder;
            }
            last = static_cast<long>(found->second);
        }
        for (const auto& idAndIndex : expectedIndex)
            figures.lost += seen.count(idAndIndex.first) == 0 ? 1 : 0;
        return figures;
    }

    std::size_t m_nWritten = 0;
    RaceFigures m_figures;
};

}  // namespace

TEST_P(RotationRace, EveryLineOnceInOrderWhereverTheRenamesFall)
{
    const char* given = std::getenv("HARVEX_RACE_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : static_cast<unsigned>(std::random_device{}());
    std::printf("[ rotation race ] seed %u (set HARVEX_RACE_SEED to repeat)\n", seed);
    RecordProperty("seed", static_cast<int>(seed));
    std::mt19937 random(seed);

    WriteFile(LogFile("current.log"), "");
    m_collector->SetPhaseHookForTesting([&](PassPhase) { Act(random); });
    while (m_figures.rotations < 200)
    {
        Act(random);
        m_collector->CollectPass();
    }
    // The product stops; the passes that follow bring in the rest.
    m_collector->SetPhaseHookForTesting(nullptr);
    for (int pass = 0; pass < 4; ++pass)
        m_collector->CollectPass();

    const RaceFigures figures = Judge();
    std::printf("[ rotation race ] rotations %zu, lines %zu, lost %zu, repeated %zu, out of order %zu\n",
                figures.rotations, figures.written, figures.lost, figures.repeated, figures.outOfOrder);
    EXPECT_EQ(figures.lost, 0u) << "seed " << seed;
    EXPECT_EQ(figures.repeated, 0u) << "seed " << seed;
    EXPECT_EQ(figures.outOfOrder, 0u) << "seed " << seed;
    EXPECT_EQ(Delivered().size(), figures.written) << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RotationRace, ::testing::Values(LineShape::CommonTail, LineShape::FixedWidth),
                         [](const ::testing::TestParamInfo<LineShape>& info) {
                             return std::string(info.param == LineShape::CommonTail ? "CommonTail" : "FixedWidth");
                         });
