// A script app over a file with damage that the open does not read: each
// read, query, sort, aggregate and list access that meets it throws an error
// the app catches, naming the file and saying it is damaged; none hands out
// a value that is not the file's.
#include <js_tessel.hpp>

#include <support/file_bytes.hpp>
#include <support/script_host.hpp>
#include <support/temp_dir.hpp>

#include <impl/tessel_coordinator.hpp>
#include <shared_tessel.hpp>

#include <tessel/array.hpp>
#include <tessel/column_linklist.hpp>
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace tessel;
using tessel::test::ScriptDocuments;

namespace {

constexpr size_t notes = 100;

class DamagedFileScript : public ScriptDocuments {
protected:
    std::string file = documents.path() + "/n.tessel";

    // The app's database: notes whose titles, and tags whose labels, each
    // have a node of their own.
    static std::string open(const char* key)
    {
        return std::string("new Tessel({path: 'n.tessel', schema: [") +
               "{name: 'Note', properties: {title: 'string', n: 'int', tags: 'Tag[]'}}," +
               "{name: 'Tag', properties: {label: 'string'}}]" +
               (key ? ", encryptionKey: new Int8Array(64).fill(7)" : "") + "})";
    }
    static std::string title(size_t i)
    {
        return "title of note " + std::to_string(i) + std::string(80, 'x');
    }
    static std::string label(size_t i)
    {
        return "label of tag " + std::to_string(i) + std::string(80, 'y');
    }

    std::string make_file(const char* key)
    {
        evaluate("var db = " + open(key) + "; db.write(() => { for (let i = 0; i < " + std::to_string(notes) +
                 "; i++) db.create('Note', {title: 'title of note ' + i + 'x'.repeat(80), n: i,"
                 " tags: [{label: 'label of tag ' + i + 'y'.repeat(80)}]}) }); db.close(); db = undefined");
        _impl::TesselCoordinator::clear_all_caches();
        return test::read_file_bytes(file);
    }

    // What the app reads, each step "ok" when it read the file's values,
    // "refused" when it threw an error naming the file and saying it is
    // damaged, and anything else when it read something else or threw
    // another error; "open refused" when the open refused the file so.
    std::string run_app(const char* key)
    {
        std::string out = eval(
            "(function () {"
            "  const damaged = e => e.message.includes(\"'" + file + "'\") && e.message.includes('damaged');"
            "  let db;"
            "  try { db = " + open(key) + " } catch (e) { return damaged(e) ? 'open refused' : e.message }"
            "  const step = (f, right) => { try { const v = f(); return v === right ? 'ok' : 'read ' + v }"
            "                               catch (e) { return damaged(e) ? 'refused' : e.message } };"
            "  const notes = db.objects('Note');"
            "  const all = f => { for (let i = 0; i < notes.length; i++) if (!f(notes[i], i)) return false; return true };"
            "  const out = ["
            "    step(() => all((n, i) => n.title === 'title of note ' + i + 'x'.repeat(80)), true),"
            "    step(() => notes.filtered('title BEGINSWITH \"title of note\"').length, " + std::to_string(notes) + "),"
            "    step(() => notes.sorted('title')[0].n, 0),"
            "    step(() => all((n, i) => n.tags.length === 1), true),"
            "    step(() => all((n, i) => n.tags[0].label === 'label of tag ' + i + 'y'.repeat(80)), true),"
            "    step(() => notes.sorted('n', true)[0].n, " + std::to_string(notes - 1) + "),"
            "    step(() => notes.filtered('n >= 10').length, " + std::to_string(notes - 10) + "),"
            "    step(() => notes.sum('n'), " + std::to_string(notes * (notes - 1) / 2) + "),"
            "  ];"
            "  db.close();"
            "  return out.join();"
            "})()");
        _impl::TesselCoordinator::clear_all_caches();
        return out;
    }

    // Makes the node of the text claim more bytes than the file holds.
    static void damage_node_of(std::string& bytes, const std::string& text)
    {
        size_t node = std::string::npos;
        for (size_t pos = bytes.find(text); pos != std::string::npos; pos = bytes.find(text, pos + 1)) {
            if (pos >= 8 && Array::get_size_from_header(&bytes[pos - 8]) == text.size() + 1)
                node = pos - 8;
        }
        ASSERT_NE(node, std::string::npos) << text;
        bytes[node + 5] = bytes[node + 6] = bytes[node + 7] = char(0xff);
    }
};

// A plain file with one damaged title and one damaged label: the steps that
// read them refuse, the others read right, after each refusal as before.
TEST_F(DamagedFileScript, APlainFileRefusesTheStepsThatMeetTheDamage)
{
    std::string bytes = make_file(nullptr);
    damage_node_of(bytes, title(50));
    damage_node_of(bytes, label(30));
    test::write_file_bytes(file, bytes);
    EXPECT_EQ(run_app(nullptr), "refused,refused,refused,ok,refused,ok,ok,ok");
}

// The error of each read that met the damage names, besides the file, what
// the script was reading: the class and property, or the collection.
TEST_F(DamagedFileScript, ADamageErrorNamesWhatTheScriptRead)
{
    std::string bytes = make_file(nullptr);
    damage_node_of(bytes, title(50));
    damage_node_of(bytes, label(30));
    test::write_file_bytes(file, bytes);
    evaluate("var db = " + open(nullptr) + "; var notes = db.objects('Note');"
             "var reading = f => { try { f(); return 'read' } catch (e) {"
             "  const at = e.message.indexOf(', reading '); return at < 0 ? e.message : e.message.slice(at + 10) } }");
    const std::pair<const char*, const char*> cases[] = {
        {"notes[50].title", "Note.title."},
        {"notes[30].tags[0].label", "Tag.label."},
        {"notes.filtered('title BEGINSWITH \"title of note\"').length", "the Note objects."},
        {"notes.sorted('title')[0]", "the Note objects."},
        {"notes.filtered('title BEGINSWITH \"title of note\"').sum('n')", "the Note objects."},
        {"notes[49].title", "read"},
    };
    for (auto& [read, named] : cases)
        EXPECT_EQ(eval("reading(() => " + std::string(read) + ")"), named) << read;
    eval("db.close()");
}

// An encrypted file with one block damaged, block by block: every step
// reads right or refuses, and reads of some blocks refuse after the open
// took the file.
TEST_F(DamagedFileScript, AnEncryptedFileReadsRightOrRefusesWhicheverBlockIsDamaged)
{
    const std::string bytes = make_file("key");
    ASSERT_EQ(run_app("key"), "ok,ok,ok,ok,ok,ok,ok,ok");
    size_t refused_reads = 0;
    for (size_t block = 0; block * 4096 < bytes.size(); ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        std::string damaged = bytes;
        damaged[block * 4096 + 1234 % std::min<size_t>(4096, bytes.size() - block * 4096)] ^= 0x5a;
        test::write_file_bytes(file, damaged);
        std::string out = run_app("key");
        if (out == "open refused")
            continue;
        size_t refused = 0;
        for (size_t pos = out.find("refused"); pos != std::string::npos; pos = out.find("refused", pos + 1))
            ++refused;
        size_t ok = 0;
        for (size_t pos = out.find("ok"); pos != std::string::npos; pos = out.find("ok", pos + 1))
            ++ok;
        EXPECT_EQ(ok + refused, 8u) << out;
        refused_reads += refused ? 1 : 0;
    }
    EXPECT_GT(refused_reads, 0u);
}

// A list entry past the tags' rows: an app that listens to its notes and
// writes new tags lives on. The notes' listener is called once with no
// changes when its run meets the entry (it looks for changed tags through
// the lists), and then no more; the app's reads and writes go on.
TEST_F(DamagedFileScript, AListenerOverAListEntryPastItsTargetEndsNothingAndTheAppWritesOn)
{
    make_file(nullptr);
    {
        Tessel::Config config;
        config.path = file;
        auto tessel = Tessel::get_shared_tessel(config);
        tessel->begin_transaction();
        TableRef notes = tessel->read_group().get_table("class_Note");
        LinkListColumn& lists = notes->get_column_link_list(notes->get_column_index("tags"));
        IntegerColumn entries(lists.get_alloc(), lists.get_child_ref(50));
        entries.add(int64_t(notes->get_link_target(notes->get_column_index("tags"))->size() + 7));
        lists.update_child_ref(50, entries.get_ref());
        tessel->commit_transaction();
        tessel->close();
    }
    _impl::TesselCoordinator::clear_all_caches();

    ASSERT_EQ(eval("var db = " + open(nullptr) + "; var notes = db.objects('Note'); var heard = 0;"
                   "notes.addListener(() => heard++); 'listening'"),
              "listening");
    auto pump_until = [&](const std::string& script) {
        for (int i = 0; i < 100 && eval(script) != "true"; ++i)
            pump(50);
        return eval(script) == "true";
    };
    ASSERT_TRUE(pump_until("heard == 1"));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(eval("db.write(() => db.create('Tag', {label: 'new'})); db.objects('Tag').length"),
                  std::to_string(notes + i + 1));
        pump(200);
    }
    EXPECT_EQ(eval("heard"), "2");
    // The entry itself, read: refused, naming the list.
    std::string message = eval("notes[50].tags[1]");
    EXPECT_NE(message.find("is damaged"), std::string::npos) << message;
    EXPECT_NE(message.find("reading the list Note.tags."), std::string::npos) << message;
    EXPECT_EQ(eval("notes.filtered('n >= 10').length"), std::to_string(notes - 10));
    EXPECT_EQ(eval("notes[49].tags[0].label"), label(49));
    EXPECT_EQ(eval("db.close(); 'closed'"), "closed");
}

// A title whose bytes are no longer UTF-8 (one of 100, the others valid
// accented, CJK and four-byte text): the script's read of it refuses, naming
// the file and the property, instead of handing out "" as the engine makes
// it. Conditions and sorts work on the stored bytes, valid UTF-8 or not, and
// count and order the title as those bytes are; a read of it from their
// results refuses alike. On the healthy file nothing refuses.
TEST_F(DamagedFileScript, ATitleThatIsNotUtf8RefusesItsReadAndNothingElse)
{
    evaluate("var db = " + open(nullptr) + "; db.write(() => { for (let i = 0; i < 100; i++)"
             " db.create('Note', {title: ['Été ', '東京 ', '😀 ', 'Title '][i % 4] + i + 'x'.repeat(40), n: i,"
             " tags: []}) }); db.close(); db = undefined");
    _impl::TesselCoordinator::clear_all_caches();
    const std::string healthy = test::read_file_bytes(file);
    // The app's steps: the notes whose title does not read as written ("!"
    // when the read refused, "?" when it read another text), two titles,
    // three conditions, and the order of the titles' first characters.
    auto run = [&] {
        std::string out = eval(
            "(function () {"
            "  const db = " + open(nullptr) + ";"
            "  const notes = db.objects('Note');"
            "  const damaged = e => e.message.includes(\"'" + file + "'\") && e.message.includes('damaged') &&"
            "                    e.message.endsWith('reading Note.title.');"
            "  const step = f => { try { return String(f()) } catch (e) { return damaged(e) ? 'refused' : e.message } };"
            "  const title = i => ['Été ', '東京 ', '😀 ', 'Title '][i % 4] + i + 'x'.repeat(40);"
            "  const each = (r, f) => { const out = []; for (let i = 0; i < r.length; i++) out.push(f(r[i], i)); return out };"
            "  const out = ["
            "    step(() => each(notes, (n, i) => { try { return n.title === title(i) ? '' : n.n + '?' }"
            "                                       catch (e) { return damaged(e) ? n.n + '!' : e.message } }).join('')),"
            "    step(() => notes[0].title), step(() => notes[3].title.length),"
            "    step(() => notes.filtered('title BEGINSWITH[c] \"title \"').length),"
            "    step(() => notes.filtered('title CONTAINS[c] \"XXXX\"').length),"
            "    step(() => notes.filtered('title ==[c] \"TITLE 3' + 'x'.repeat(40) + '\"').length),"
            "    step(() => notes.filtered('title ==[c] \"ÉTé 0' + 'X'.repeat(40) + '\"').length),"
            "    step(() => each(notes.sorted('title'), n => n.title.slice(0, 2)).join('')"
            "                   .replace(/(..)\\1{24}/g, '$1*25 ').trim()),"
            "    step(() => notes.sorted('title')[0].n),"
            "  ];"
            "  db.close();"
            "  return out.join();"
            "})()");
        _impl::TesselCoordinator::clear_all_caches();
        return out;
    };
    // Each case changes one byte of one title, wherever the file holds it.
    struct Damage {
        const char* what;
        std::string title;
        size_t at;
        char byte;
        std::string app; // what the app's steps give
    };
    const std::string e0 = "Été 0" + std::string(40, 'x');
    const std::string x40(40, 'x');
    const Damage cases[] = {
        {"healthy", "", 0, 0, "," + e0 + ",47,25,100,1,1,Ét*25 Ti*25 東京*25 😀*25,0"},
        // The condition and the sort see the stored bytes: no longer
        // "title ", not "TITLE 3"; 0x80 ranks with the controls.
        {"a lone continuation byte first", "Title 3" + x40, 0, char(0x80), "3!," + e0 + ",refused,24,100,0,1,refused,3"},
        {"a byte no UTF-8 has", "Title 3" + x40, 20, char(0xff), "3!," + e0 + ",refused,25,100,0,1,refused,0"},
        {"a two-byte character cut in half", "\xc3\x89t\xc3\xa9 0" + x40, 1, 'x', "0!,refused,47,25,100,1,0,refused,12"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = healthy;
        size_t changed = 0;
        for (size_t pos = c.title.empty() ? std::string::npos : bytes.find(c.title); pos != std::string::npos;
             pos = bytes.find(c.title, pos + 1), ++changed)
            bytes[pos + c.at] = c.byte;
        EXPECT_EQ(changed != 0, !c.title.empty());
        test::write_file_bytes(file, bytes);
        EXPECT_EQ(run(), c.app);
    }
}

// The same for a text in a list of texts, and in the sorted results of
// the list: the element's read refuses naming the list, its neighbours read
// right.
TEST_F(DamagedFileScript, AListedTextThatIsNotUtf8RefusesItsReadNamingTheList)
{
    const std::string open_words = "new Tessel({path: 'w.tessel', schema: [{name: 'Words', properties: {w: 'string[]'}}]})";
    evaluate("var db = " + open_words + "; db.write(() => db.create('Words', {w: ['alpha one', 'ünïcode two',"
             " 'gamma three']})); db.close(); db = undefined");
    _impl::TesselCoordinator::clear_all_caches();
    const std::string path = documents.path() + "/w.tessel";
    std::string bytes = test::read_file_bytes(path);
    size_t changed = 0;
    for (size_t pos = bytes.find("\xc3\xbcn\xc3\xaf"); pos != std::string::npos; pos = bytes.find("\xc3\xbcn\xc3\xaf", pos + 1), ++changed)
        bytes[pos + 1] = 'u';
    ASSERT_NE(changed, 0u);
    test::write_file_bytes(path, bytes);
    evaluate("var db = " + open_words + "; var w = db.objects('Words')[0].w;"
             "var reading = f => { try { return String(f()) } catch (e) { const at = e.message.indexOf(', reading ');"
             "  return e.message.includes('damaged') && at >= 0 ? 'refused, ' + e.message.slice(at + 2) : e.message } }");
    const std::pair<const char*, std::string> cases[] = {
        {"w[0]", "alpha one"},
        {"w[1]", "refused, reading the list Words.w."},
        {"w[2]", "gamma three"},
        {"w.length", "3"},
        {"w.sorted()[0]", "alpha one"},
        {"w.sorted(true)[0]", "refused, reading the values of a list."},
        {"w.snapshot()[2]", "gamma three"},
    };
    for (auto& [read, outcome] : cases)
        EXPECT_EQ(eval("reading(() => " + std::string(read) + ")"), outcome) << read;
    eval("db.close()");
    _impl::TesselCoordinator::clear_all_caches();
}

} // namespace
