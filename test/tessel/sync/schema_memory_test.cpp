// The rule by which whoever serialises histories refuses a column creation:
// it must describe the column as every concurrent creation of it in the same
// life of its class does, whatever the history still shows of that one.

#include <support/changeset_builder.hpp>
#include <tessel/sync/schema_memory.hpp>

#include <tessel/sync/transform.hpp>

#include "changeset_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessel;
using namespace tessel::test;
using sync::SchemaMemory;

namespace {

// A changeset as uploaded: made on server version `base` by file `origin`.
struct MemoryUpload {
    Changeset changeset;
    // 0 means that the file had seen nothing from the server when it made the changeset.
    uint64_t base;
    // Counts beside the base: in the case from the same file the second upload has base 0, yet it
    // follows the first because both come from file 1.
    uint64_t origin;
};

// Starts a changeset with the class already selected for the column instructions that follow.
// Cases that make the class itself call add_table first. The chained .cs is copied into the upload
// before the temporary builder goes away.
ChangesetBuilder in(const char* cls)
{
    ChangesetBuilder b;
    b.table(cls);
    return b;
}

// An earlier creation is concurrent when its version is above the later upload's base and it comes
// from another file. With the first creation at version 1, an upload of base 0 clashes and one of
// base 1 does not. An erasure separates two creations only if one side had seen it or made it
// itself before creating the column; an erasure that neither had seen leaves both in the same life
// of the class, wherever it was integrated.
TEST(SchemaMemory, ALaterCreationIsRefusedOnlyWhenConcurrentAndUnlikeInTheSameLifeOfItsClass)
{
    // Wherever this text is expected, the Integer creation is integrated first and the String one
    // is checked last, so it also fixes the order in which the two types are named.
    const std::string type_clash = "Schema mismatch: Property 'score' in class 'T' is of type Integer on one side and "
                                   "type String on the other.";
    struct Case {
        const char* name;
        // A base refers to these positions: in a list of three, base 1 on the last upload means
        // its file had seen the first upload but not the second.
        std::vector<MemoryUpload> uploads; // integrated at versions 1, 2, ...; the last is checked
        std::string refusal;         // "" when the last goes in
    } cases[] = {
        {"another type, concurrent",
         {{in("T").column("score", type_Int, true).cs, 0, 1}, {in("T").column("score", type_String, true).cs, 0, 2}},
         type_clash},
        {"alike, concurrent",
         {{in("T").column("score", type_Int, true).cs, 0, 1}, {in("T").column("score", type_Int, true).cs, 0, 2}},
         ""},
        {"nullable on one side",
         {{in("T").column("score", type_Int, true).cs, 0, 1}, {in("T").column("score", type_Int, false).cs, 0, 2}},
         "Schema mismatch: Property 'score' in class 'T' is nullable on one side and not on the other."},
        {"links to other classes",
         {{in("T").column("score", type_Link, true, "A").cs, 0, 1},
          {in("T").column("score", type_Link, true, "B").cs, 0, 2}},
         "Schema mismatch: Link property 'score' in class 'T' points to class 'A' on one side and to 'B' on the "
         "other."},
        {"a list on one side",
         {{in("T").column("score", type_Int, true).cs, 0, 1},
          {in("T").column("score", type_Int, true, nullptr, sync::ContainerType::Array).cs, 0, 2}},
         "Schema mismatch: Property 'score' in class 'T' is an array on one side and not on the other."},
        {"made after the first was integrated",
         {{in("T").column("score", type_Int, true).cs, 0, 1}, {in("T").column("score", type_String, true).cs, 1, 2}},
         ""},
        {"another class",
         {{in("T").column("score", type_Int, true).cs, 0, 1}, {in("U").column("score", type_String, true).cs, 0, 2}},
         ""},
        {"from the same file, after it erased the column",
         {{in("T").column("score", type_Int, true).cs, 0, 1},
          {in("T").erase_column("score").column("score", type_String, true).cs, 0, 1}},
         ""},
        {"an erasure of the class before both, seen by neither",
         {{ChangesetBuilder().erase_table("T").cs, 0, 3},
          {in("T").column("score", type_Int, true).cs, 0, 1},
          {in("T").column("score", type_String, true).cs, 0, 2}},
         type_clash},
        {"an erasure of the class between them, seen by neither",
         {{in("T").column("score", type_Int, true).cs, 0, 1},
          {ChangesetBuilder().erase_table("T").cs, 0, 3},
          {in("T").column("score", type_String, true).cs, 0, 2}},
         type_clash},
        {"the first erased its class after creating the column",
         {{in("T").column("score", type_Int, true).erase_table("T").cs, 0, 1},
          {in("T").column("score", type_String, true).cs, 0, 2}},
         type_clash},
        {"an erasure of another class, seen by the later",
         {{ChangesetBuilder().erase_table("U").cs, 0, 3},
          {in("T").column("score", type_Int, true).cs, 0, 1},
          {in("T").column("score", type_String, true).cs, 1, 2}},
         type_clash},
        {"the later made the class again after seeing it erased",
         {{ChangesetBuilder().erase_table("T").cs, 0, 3},
          {in("T").column("score", type_Int, true).cs, 0, 1},
          {ChangesetBuilder().add_table("T").table("T").column("score", type_String, true).cs, 1, 2}},
         ""},
        {"the first made the class again after seeing it erased",
         {{ChangesetBuilder().erase_table("T").cs, 0, 3},
          {ChangesetBuilder().add_table("T").table("T").column("score", type_Int, true).cs, 1, 1},
          {in("T").column("score", type_String, true).cs, 0, 2}},
         ""},
        {"an erasure of the column only the later saw",
         {{in("T").erase_column("score").cs, 0, 3},
          {in("T").column("score", type_Int, true).cs, 0, 1},
          {in("T").column("score", type_String, true).cs, 1, 2}},
         ""},
        {"each erased a column they made alike, then made it again unlike",
         {{in("T").column("score", type_Int, true).erase_column("score").column("score", type_Int, true).cs, 0, 1},
          {in("T").column("score", type_Int, true).erase_column("score").column("score", type_String, true).cs, 0,
           2}},
         type_clash},
        {"an erasure of the class seen by the later, the first made after another erasure of the same life",
         {{ChangesetBuilder().erase_table("T").cs, 0, 3},
          {ChangesetBuilder().erase_table("T").add_table("T").table("T").column("score", type_Int, true).cs, 0, 1},
          {ChangesetBuilder().add_table("T").table("T").column("score", type_String, true).cs, 1, 2}},
         type_clash},
        {"the later erased the class itself first",
         {{in("T").column("score", type_Int, true).cs, 0, 1},
          {ChangesetBuilder().erase_table("T").add_table("T").table("T").column("score", type_String, true).cs, 0,
           2}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new memory for each case, since versions start again at 1 and columns left from
        // another case would clash.
        SchemaMemory memory;
        std::string refusal;
        for (size_t k = 0; k < c.uploads.size(); ++k) {
            const MemoryUpload& u = c.uploads[k];
            try {
                // The index starts at 0 and server versions at 1, hence k + 1. A refusal arrives
                // as a TransformError whose text is the message compared below.
                memory.integrate(u.changeset, k + 1, u.base, u.origin);
            }
            catch (const sync::TransformError& e) {
                // Only the last upload may be refused. If the second of three is, 2 differs from 3
                // and the assertion prints the refusal and leaves the whole test, so the remaining
                // cases do not run.
                ASSERT_EQ(k + 1, c.uploads.size()) << e.what();
                refusal = e.what();
            }
        }
        // Still empty when nothing was thrown, which is how a case expects its last upload to go
        // in.
        EXPECT_EQ(refusal, c.refusal);
    }
}

// Bytes that are no changeset give an empty result instead of an exception, so a caller can tell
// them apart before integrating anything.
TEST(SchemaMemory, OnlyBytesThatParseAreChecked)
{
    const Changeset made = in("T").column("score", type_Int, true).cs;
    const auto parsed = SchemaMemory::parse(encode(made));
    // Must stop the test on failure, as the next line dereferences the result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, made);
    EXPECT_FALSE(SchemaMemory::parse("first"));
}

} // namespace
