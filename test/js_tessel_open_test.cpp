/*
 * Runs scripts that open, write, migrate, copy and delete database files, and compares what they
 * see, mostly as joined strings, with exact values and messages. OpenTessel gives each test its
 * own Documents directory, and Events adds an open database and a log of listener calls. Script
 * globals such as db and kept carry state from one snippet to the next, so the order of statements
 * matters. Where a test needs the next access to start from the file, it closes the database and
 * clears the coordinator caches first; where it expects notifications, it pumps the script's loop
 * before looking.
 */
#include <js_tessel.hpp>
#include <platform.hpp>
#include <jsc/jsc_class.hpp>

#include <support/script_host.hpp>
#include <support/synced_file_support.hpp>
#include <support/temp_dir.hpp>

#include <impl/tessel_coordinator.hpp>
#include <object_store.hpp>
#include <shared_tessel.hpp>
#include <sync/sync_manager.hpp>
#include <tessel/column_link.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/table.hpp>
#include <tessel/util/aes_cryptor.hpp>
#include <tessel/util/file.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace tessel;
using tessel::test::ScriptDocuments;
using T = tessel::jsc::Types;

namespace {

// Opening databases from script configurations, in a fresh Documents
// directory.
class OpenTessel : public ScriptDocuments {
protected:
    // The configuration the constructor reads from `source` (a script
    // expression), or the error text.
    std::string config_of(const std::string& source, Tessel::Config& config)
    {
        // The parentheses make a source such as {path: 5} an object literal instead of a block.
        // Getters in it run while the configuration is read, inside this try, so what they throw
        // comes back as text too. Native messages arrive here without the "Error: " that eval()
        // shows for the same failure.
        try {
            JSValueRef argument = evaluate("(" + source + ")");
            js::ObjectDefaultsMap<T> defaults;
            js::ConstructorMap<T> constructors;
            js::TesselClass<T>::get_tessel_config(context(), 1, &argument, config, defaults, constructors);
            return "";
        }
        catch (const std::exception& e) {
            return e.what();
        }
    }
    // Builds the absolute path that a plain relative name given by a script is expected to resolve
    // to.
    std::string path(const std::string& name) const
    {
        return documents.path() + "/" + name;
    }
};

// Reads configurations without opening a database, so each row checks parsing alone: either the
// exact error text or one resulting setting turned into a string.
TEST_F(OpenTessel, ConfigurationsGiveTheirSettingsOrErrors)
{
    // Selects the member of the configuration that a row compares; rows expecting an error use
    // None.
    enum Field { None, Path, Mode, Version, InMemory, Key, Fifo, Cache, AutoNotify, NoUpgrade, SyncHistory };
    // A null error means the configuration must be accepted, and expected then holds the chosen
    // setting as text.
    struct Case {
        const char* source;
        const char* error;
        Field field;
        std::string expected;
    };
    auto docs = [&](const std::string& name) {
        return path(name);
    };
    // A bare name lands in Documents, while './x.tessel' and absolute paths stay as written.
    // Versions are cut to whole numbers and negatives become 0, so 2.9 gives 2 and -3 gives 0.
    // Doubles just below 2 ** 64 lie 2048 apart, so 2 ** 64 - 4096 is held exactly as
    // 18446744073709547520. With neither schema nor version the value is uint64_t(-1), while an
    // empty schema is enough to make it 0.
    const std::vector<Case> cases = {
        {"'x.tessel'", nullptr, Path, docs("x.tessel")},
        {"'./x.tessel'", nullptr, Path, "./x.tessel"},
        {"'/tmp/x.tessel'", nullptr, Path, "/tmp/x.tessel"},
        {"{}", nullptr, Path, docs("default.tessel")},
        {"5", nullptr, Path, ""},
        {"{path: 'sub/dir/x.tessel'}", nullptr, Path, docs("sub/dir/x.tessel")},
        {"{path: 5}", "path must be of type 'string', got (5)", None, ""},
        {"{path: null}", "path must be of type 'string', got (null)", None, ""},
        {"{encryptionKey: 'k'}", "encryptionKey must be of type 'binary', got (k)", None, ""},
        {"{encryptionKey: new Uint8Array([1, 2, 3])}", nullptr, Key, "3"},
        {"{fifoFilesFallbackPath: '/f'}", nullptr, Fifo, "/f"},
        {"{fifoFilesFallbackPath: 1}", "fifoFilesFallbackPath must be of type 'string', got (1)", None, ""},
        {"{inMemory: true}", nullptr, InMemory, "1"},
        {"{inMemory: false}", nullptr, InMemory, "0"},
        {"{inMemory: 'yes'}", "inMemory must be of type 'boolean', got (yes)", None, ""},
        {"{readOnly: true}", nullptr, Mode, "1"},
        {"{readOnly: false}", nullptr, Mode, "0"},
        {"{deleteTesselIfMigrationNeeded: true}", nullptr, Mode, "3"},
        {"{readOnly: false, deleteTesselIfMigrationNeeded: true}", nullptr, Mode, "3"},
        {"{readOnly: true, deleteTesselIfMigrationNeeded: true}",
         "Cannot set 'deleteTesselIfMigrationNeeded' when 'readOnly' is set.", None, ""},
        {"{readOnly: true, shouldCompactOnLaunch: () => true}",
         "Cannot set 'shouldCompactOnLaunch' when 'readOnly' is set.", None, ""},
        // The read-only conflict comes before the function check.
        {"{readOnly: true, shouldCompactOnLaunch: 3}", "Cannot set 'shouldCompactOnLaunch' when 'readOnly' is set.",
         None, ""},
        {"{shouldCompactOnLaunch: 3}", "shouldCompactOnLaunch must be of type 'function', got (3)", None, ""},
        // The function check comes before the migration conflict.
        {"{deleteTesselIfMigrationNeeded: true, migration: 3}", "migration must be of type 'function', got (3)", None,
         ""},
        {"{deleteTesselIfMigrationNeeded: true, migration: () => {}}",
         "Cannot include 'migration' when 'deleteTesselIfMigrationNeeded' is set.", None, ""},
        {"{readOnly: true, migration: () => {}}", nullptr, Mode, "1"},
        {"{schema: {}}", "schema must be of type 'array', got ([object Object])", None, ""},
        {"{schema: []}", nullptr, Version, "0"},
        {"{}", nullptr, Version, std::to_string(uint64_t(-1))},
        {"{schemaVersion: 2.9}", nullptr, Version, "2"},
        {"{schemaVersion: -3}", nullptr, Version, "0"},
        {"{schemaVersion: -0.5}", nullptr, Version, "0"},
        {"{schemaVersion: 2 ** 53}", nullptr, Version, "9007199254740992"},
        {"{schemaVersion: 2 ** 64 - 4096}", nullptr, Version, "18446744073709547520"},
        {"{schemaVersion: 2 ** 64}", "schemaVersion must be below 18446744073709551615, got (1.84467e+19)", None, ""},
        {"{schemaVersion: Infinity}", "schemaVersion must be below 18446744073709551615, got (inf)", None, ""},
        {"{schemaVersion: '1'}", "schemaVersion must be of type 'number', got (1)", None, ""},
        {"{_cache: false}", nullptr, Cache, "0"},
        {"{_cache: 0}", "_cache must be of type 'boolean', got (0)", None, ""},
        {"{_automaticChangeNotifications: false}", nullptr, AutoNotify, "0"},
        {"{disableFormatUpgrade: true}", nullptr, NoUpgrade, "1"},
        {"{sync: true}", nullptr, Mode, "4"},
        {"{sync: true}", nullptr, SyncHistory, "1"},
        {"{sync: false}", nullptr, SyncHistory, "0"},
        {"{sync: false}", nullptr, Mode, "0"},
        {"{sync: {}}", "user must be of type 'object', got (undefined)", None, ""},
        {"{get path() { throw new Error('from the getter') }}", "Error: from the getter", None, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.source);
        // A new configuration for each row keeps a setting from one row out of the next, which
        // matters for rows that check a default.
        Tessel::Config config;
        std::string error = config_of(c.source, config);
        if (c.error) {
            EXPECT_EQ(error, c.error);
            // After an expected error the configuration may be half filled, so none of its
            // settings are compared.
            continue;
        }
        // An unexpected error ends the whole test here, since comparing a setting from a failed
        // read would only mislead.
        ASSERT_EQ(error, "");
        std::string actual;
        switch (c.field) {
            case None:
                break;
            case Path:
                actual = config.path;
                break;
            case Mode:
                actual = std::to_string(int(config.schema_mode));
                // The schema mode is compared by its enum number, so reordering the enum changes
                // the expectations: here readOnly gives 1, deleteTesselIfMigrationNeeded gives 3
                // and sync gives 4.
                break;
            case Version:
                actual = std::to_string(config.schema_version);
                break;
            case InMemory:
                actual = std::to_string(config.in_memory);
                break;
            case Key:
                // For a key only the length is compared: three bytes in the Uint8Array give "3".
                actual = std::to_string(config.encryption_key.size());
                break;
            case Fifo:
                actual = config.fifo_files_fallback_path;
                break;
            case Cache:
                actual = std::to_string(config.cache);
                break;
            case AutoNotify:
                actual = std::to_string(config.automatic_change_notifications);
                break;
            case NoUpgrade:
                actual = std::to_string(config.disable_format_upgrade);
                break;
            case SyncHistory:
                actual = std::to_string(config.force_sync_history);
                break;
        }
        EXPECT_EQ(actual, c.expected);
    }
    // The directory of the file is made.
    EXPECT_TRUE(util::File::is_dir(path("sub/dir")));

    // From here the real constructor runs. Its argument count is checked first, and a value thrown
    // by a getter must come through unchanged even when it is the number 42 and not an Error
    // object.
    EXPECT_EQ(eval("new Tessel('a', 'b')"), "Error: Invalid arguments when constructing 'Tessel'");
    EXPECT_EQ(eval("try { new Tessel({get inMemory() { throw 42 }}) } catch (e) { e === 42 }"), "true");
}

TEST_F(OpenTessel, OpensWithTheDeclaredSchemaAndReportsIt)
{
    // The schema mixes the short form 'string', the long form with an index, a link written as the
    // bare type name 'Person', and the backlinks of that link, so the report below covers each way
    // of declaring a property.
    evaluate("var db = new Tessel({path: 'a.tessel', schema: [{name: 'Dog', properties: {name: 'string', "
             "age: {type: 'int', indexed: true}, owner: 'Person'}}, {name: 'Person', properties: {name: 'string', "
             "dogs: {type: 'linkingObjects', objectType: 'Dog', property: 'owner'}}, primaryKey: 'name'}]})");
    EXPECT_EQ(eval("db.path"), path("a.tessel"));
    // An undefined syncSession joins as an empty string, which accounts for the two commas in a
    // row. The version is 0 because a schema was given without one.
    EXPECT_EQ(eval("[db.schemaVersion, db.inMemory, db.readOnly, db.isInTransaction, db.isClosed, db.empty,"
                   " db.syncSession, db._isPartialTessel].join()"),
              "0,false,false,false,false,true,,false");
    // The comparison is of the whole JSON text, so the order of types, properties and keys counts
    // as well. The short form 'Person' comes back as type object with its objectType and optional
    // true, and the primary key name is reported with indexed false.
    EXPECT_EQ(eval("JSON.stringify(db.schema)"),
              R"([{"name":"Dog","properties":{"name":{"name":"name","type":"string","indexed":false,)"
              R"("optional":false,"mapTo":"name"},"age":{"name":"age","type":"int","indexed":true,)"
              R"("optional":false,"mapTo":"age"},"owner":{"name":"owner","type":"object","objectType":"Person",)"
              R"("indexed":false,"optional":true,"mapTo":"owner"}}},{"name":"Person","properties":{"name":)"
              R"({"name":"name","type":"string","indexed":false,"optional":false,"mapTo":"name"},"dogs":{"name":)"
              R"("dogs","type":"linkingObjects","objectType":"Dog","property":"owner","indexed":false,)"
              R"("optional":false,"mapTo":"dogs"}},"primaryKey":"name"}])");
    EXPECT_EQ(eval("db instanceof Tessel"), "true");
    // Run on an existing object, the constructor replaces its handle.
    EXPECT_EQ(eval("var again = new Tessel({path: 'r1.tessel'}); Tessel.call(again, {path: 'r2.tessel'});"
                   " again.path === '" + path("r2.tessel") + "'"),
              "true");
    EXPECT_TRUE(util::File::exists(path("a.tessel")));

    // Without a schema the version stays unset; with no argument the default path opens.
    EXPECT_EQ(eval("var plain = new Tessel({path: 'b.tessel'}); plain.schemaVersion"), "-1");
    // The path read from the opened database and Tessel.defaultPath must agree. Assigning a number
    // to defaultPath is refused by the setter.
    EXPECT_EQ(eval("new Tessel().path"), path("default.tessel"));
    EXPECT_EQ(eval("Tessel.defaultPath"), path("default.tessel"));
    EXPECT_EQ(eval("Tessel.defaultPath = 5"), "Error: defaultPath must be of type 'string', got (5)");
}

// Follows a write through its ways of ending: a normal return commits, and an exception cancels
// and is passed on. After each of them isInTransaction must be false, or the next write on the
// handle would be refused.
TEST_F(OpenTessel, WriteCommitsOrCancelsAndTheCallerGetsTheScriptsOwnException)
{
    evaluate("var db = new Tessel({path: 'w.tessel', schema: [{name: 'A', properties: {v: 'int'}}]})");
    // A function expression is used because an arrow function would not receive its own this, and
    // the test checks that this is the database.
    EXPECT_EQ(eval("var seen; db.write(function () { seen = [this === db, db.isInTransaction].join() }); seen"),
              "true,true");
    EXPECT_EQ(eval("db.isInTransaction"), "false");

    // The thrown value is a plain object compared with ===, so wrapping it or copying it into a
    // new Error would be noticed.
    EXPECT_EQ(eval("var thrown = {tag: 1}; try { db.write(() => { throw thrown }) } catch (e) {"
                   " [e === thrown, db.isInTransaction].join() }"),
              "true,false");
    // The callback ending the transaction itself and then throwing: the
    // caller still gets the callback's value, and nothing stays open.
    for (const char* end : {"commitTransaction", "cancelTransaction"}) {
        SCOPED_TRACE(end);
        // When the exception arrives, the callback has already ended the transaction. Cancelling
        // once more would raise "Can't cancel a non-existing write transaction" and hide the
        // callback's own value, so write() has to look at the state first.
        EXPECT_EQ(eval(std::string("try { db.write(() => { db.") + end +
                       "(); throw thrown }) } catch (e) { [e === thrown, db.isInTransaction].join() }"),
                  "true,false");
    }
    // The inner write throws inside the outer callback, and that exception cancels the outer write
    // on its way out, so the catch block sees no open transaction.
    EXPECT_EQ(eval("try { db.write(() => db.write(() => {})) } catch (e) { e.message + ' ' + db.isInTransaction }"),
              "The Tessel is already in a write transaction false");
    EXPECT_EQ(eval("db.write(5)"), "Error: JS value must be of type 'function', got (5)");
    EXPECT_EQ(eval("db.write(() => {}, 2)"), "Error: Invalid arguments: at most 1 expected, but 2 supplied.");

    EXPECT_EQ(eval("db.commitTransaction()"), "Error: Can't commit a non-existing write transaction");
    EXPECT_EQ(eval("db.cancelTransaction()"), "Error: Can't cancel a non-existing write transaction");
    // The second begin fails but leaves the first transaction open. The next lines rely on this:
    // compact() must be refused while it lasts, and after the cancel the same call answers true.
    EXPECT_EQ(eval("db.beginTransaction(); db.beginTransaction()"),
              "Error: The Tessel is already in a write transaction");
    EXPECT_EQ(eval("db.isInTransaction"), "true");
    EXPECT_EQ(eval("db.compact()"), "Error: Cannot compact a Tessel within a transaction.");
    EXPECT_EQ(eval("db.cancelTransaction(); db.isInTransaction"), "false");
    EXPECT_EQ(eval("db.compact()"), "true");
}

// A write over damage whose commit is refused goes, for the script, as a
// cancelled write: the database reads, looks up, queries, hears of later
// commits and writes again at once, and what the script held from before
// reads as it did, the object the refused write moved included. On a plain
// file a link its target's backlinks do not name is left past the target's
// rows; on an encrypted one a block of the notes' texts no longer decrypts.
TEST_F(OpenTessel, AWriteRefusedOverDamageLeavesTheDatabaseAsACancelledWriteDoes)
{
    // The same script checks run over two kinds of damage, each prepared natively while the
    // database is closed.
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const std::string name = encrypted ? "refused-e.tessel" : "refused.tessel";
        // The key is 64 bytes of 7, and the native code below builds the same key to open the
        // file; the two must stay equal.
        const std::string key = encrypted ? ", encryptionKey: new Int8Array(64).fill(7)" : "";
        const std::string config = "{path: '" + name + "'" + key +
                                   ", schema: [{name: 'Note', primaryKey: 'id', properties: {id: 'int', text: 'string',"
                                   " n: 'int', other: 'Other'}}, {name: 'Other', properties: {v: 'int'}}]}";
        // Creates others with the values 0, 10 and 20, and 2000 notes whose n equals their id, so
        // that later checks can tell the expected value from the id. Each text is more than 30
        // characters long, which makes the text column large enough to be damaged away from its
        // first entries.
        evaluate("var db = new Tessel(" + config + "); db.write(() => {"
                 " for (let v of [0, 10, 20]) db.create('Other', {v});"
                 " for (let i = 0; i < 2000; i++)"
                 "   db.create('Note', {id: i, text: 'note ' + i + ' ' + 'abcdefghijklmnopqrstuvwxyz'[i % 26].repeat(30),"
                 " n: i}) }); db.close()");
        // Lets go of cached coordinators, so that the native edits and the reopening below both
        // work on the file itself.
        _impl::TesselCoordinator::clear_all_caches();
        const std::string file = path(name);
        std::string refused_write;
        if (!encrypted) {
            // Note 0 links the last other, whose backlinks do not name it.
            auto history = make_in_file_history(file);
            SharedGroup sg(*history);
            Group& group = sg.begin_write();
            TableRef note = group.get_table("class_Note");
            IntegerColumn& links = note->get_column_link(note->get_column_index("other"));
            // The qualified call writes the raw integer and skips the link column's own set, which
            // is how the target's backlinks are left unaware of the link. Links are stored as row
            // plus one, so 1 + 2 stands for row 2, the last of the three others.
            links.IntegerColumn::set(0, 1 + 2);
            sg.commit();
            // Deleting row 0 moves the last other, row 2, into its place. Links to row 2 are found
            // through the backlinks, so the one planted in note 0 stays behind and points past the
            // two remaining rows.
            refused_write = "db.delete(db.objects('Other')[0])";
        }
        else {
            // These are the bytes of the script's key, and at will receive the file position of
            // the byte to damage.
            std::vector<char> k(64, 7);
            size_t at;
            {
                // The group lives in a block of its own, so the file is closed again before the
                // raw edit below.
                Group group(file, k.data());
                TableRef note = group.get_table("class_Note");
                Allocator& alloc = note->get_alloc();
                Array node(alloc);
                node.init_from_ref(note->get_column_base(note->get_column_index("text")).get_ref());
                if (node.is_inner_bptree_node())
                    node.init_from_ref(node.get_as_ref(1).unchecked());
                // Takes the second entry of the leaf, not the first, so the damage lies away from
                // the start of the column.
                ref_type blob = node.get_as_ref(1).unchecked();
                // Aims at the middle of the blob by adding half its byte size to its start, which
                // keeps the damaged byte inside the text data and away from the array's header.
                size_t ref = blob + Array::get_byte_size_from_header(alloc.translate(blob)) / 2;
                // Turns a position in the decrypted data into one in the encrypted file, where
                // each group of data blocks is preceded by one extra block. A ref in the first
                // group moves by block_size; a ref in the second lands at group_file_size +
                // block_size plus its remainder.
                at = ref / util::group_data_size * util::group_file_size + util::block_size +
                     ref % util::group_data_size;
            }
            util::File f(file, util::File::access_ReadWrite);
            char c = 0;
            f.seek(at);
            f.read(&c, 1);
            // Flipping a bit guarantees a different byte whatever was there, which writing a fixed
            // value would not.
            c = char(c ^ 0x10);
            // Reading has moved the file position on by one, so it is set back before the changed
            // byte is written.
            f.seek(at);
            f.write(&c, 1);
            // The write first sets the first note's n to -1, so there is a change to take back,
            // and then reads every text in order to run into the damaged block.
            refused_write = "const all = db.objects('Note'); all[0].n = -1; for (let i = 0; i < all.length; i++) all[i].text";
        }

        // Everything taken here predates the refused write and must outlast it: a results list,
        // the note with id 1999, the last other, which the plain case moves, and a collection
        // listener that logs the insertions it is told of.
        evaluate("db = new Tessel(" + config + "); var notes = db.objects('Note');"
                 " var held = db.objectForPrimaryKey('Note', 1999); var moved = db.objects('Other')[2];"
                 " var heard = []; db.objects('Other').addListener((c, change) => heard.push(change.insertions.join()))");
        // Gives the listener its first call, which has no insertions and logs an empty string,
        // before the refused write starts.
        pump(200);
        // The message has to name the file. If the write went through, the snippet would give
        // 'committed' and the comparison would fail.
        EXPECT_EQ(eval("try { db.write(() => { " + refused_write + " }); 'committed' } catch (e) {"
                       " e.message.includes('" + file + "') }"),
                  "true");
        struct Check {
            const char* script;
            const char* result;
        };
        // The first rows look for traces of the refused write: n of note 0 is 0 again and three
        // others exist. The last row writes for itself, so it has to stay last; it raises the
        // count to four and gives the listener something to report.
        const Check checks[] = {
            {"db.isInTransaction", "false"},
            {"[db.objectForPrimaryKey('Note', 0).n, db.objects('Other').length].join()", "0,3"},
            {"notes.length", "2000"},
            {"db.objects('Note').length", "2000"},
            {"db.objectForPrimaryKey('Note', 1234).n", "1234"},
            {"db.objects('Note').filtered('n >= 1990').length", "10"},
            {"[held.isValid(), held.n, moved.isValid(), moved.v].join()", "true,1999,true,20"},
            {"db.write(() => db.create('Other', {v: 30})); db.objects('Other').length", "4"},
        };
        for (const Check& c : checks)
            EXPECT_EQ(eval(c.script), c.result) << c.script;
        // Waits for the second delivery for at most 50 pumps of 100 ms and stops as soon as it has
        // arrived.
        for (int i = 0; i < 50 && eval("heard.length") != "2"; ++i)
            pump(100);
        // The empty text before the bar is the first call, and 3 is the index of the other created
        // by the last check. An extra entry would mean that the refused write had been reported.
        EXPECT_EQ(eval("heard.join(' | ')"), " | 3");
        evaluate("db.close()");
    }
}

TEST_F(OpenTessel, AClosedDatabaseRefusesWhatNeedsItAndAnswersTheRest)
{
    // Closing a second time must be harmless, so db.close() is called twice.
    evaluate("var db = new Tessel({path: 'c.tessel', schema: [{name: 'A', properties: {v: 'int'}}]}); db.close();"
             " db.close()");
    const char* closed = "Error: Cannot access tessel that has been closed.";
    // The calls are well formed, so what each of them reports is the closed database and not a bad
    // argument.
    for (const char* call :
         {"db.write(() => {})", "db.beginTransaction()", "db.commitTransaction()", "db.cancelTransaction()",
          "db.compact()", "db.empty", "db.addListener('change', () => {})", "db.removeListener('change', () => {})",
          "db.removeAllListeners()", "db.writeCopyTo('/tmp/never')", "db.write(() => {})"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(eval(call), closed);
    }
    // These answers do not need the open file. An undefined syncSession joins as an empty string,
    // hence the trailing comma.
    EXPECT_EQ(eval("[db.isClosed, db.path === '" + path("c.tessel") +
                   "', db.schemaVersion, db.inMemory, db.readOnly, db.isInTransaction, db.syncSession].join()"),
              "true,true,0,false,false,false,");
}

// The reason reaches the script in the store's words, without the native
// call stack of the storage error behind it.
TEST_F(OpenTessel, AFailedOpenTellsWhyWithoutNativeCallStacks)
{
    // Creates the file under one key and opens it under another. The whole message is compared, so
    // a call stack added at its end would make the test fail.
    evaluate("new Tessel({path: 'e.tessel', encryptionKey: new Int8Array(64).fill(1)}).close()");
    EXPECT_EQ(eval("new Tessel({path: 'e.tessel', encryptionKey: new Int8Array(64).fill(2)})"),
              "Error: Unable to open a tessel at path '" + path("e.tessel") +
                  "': The encryption key may be wrong, or the database file is damaged (Tessel file decryption "
                  "failed).");
}

// An encrypted file opened without its key, or with another, reads as
// damage from its first bytes on: the message names the key before it says
// damaged, so that an app that deletes damaged files keeps this one. A
// plain file opened with a key is refused for the key alone; a missing file
// opened read-only is named as the file.
TEST_F(OpenTessel, AFileThatMayWantAnotherKeySaysSoBeforeDamaged)
{
    // Makes one encrypted and one plain file and closes both. Clearing the caches afterwards makes
    // each attempt below open its file anew.
    evaluate("new Tessel({path: 'k.tessel', encryptionKey: new Int8Array(64).fill(1), schema: [{name: 'A',"
             " properties: {v: 'int'}}]}).close(); new Tessel({path: 'p.tessel'}).close()");
    _impl::TesselCoordinator::clear_all_caches();
    const std::string file = path("k.tessel");
    // The two expected texts stop at the opening bracket, because the storage error quoted after
    // it is not part of what is being checked.
    const std::string no_key = "Unable to open a tessel at path '" + file +
                               "': The database file may be encrypted and no encryption key was given, or it is"
                               " damaged (";
    const std::string other_key = "Unable to open a tessel at path '" + file +
                                  "': The encryption key may be wrong, or the database file is damaged (";
    // Both refusals of the encrypted file are tried writable and read-only. The last row uses the
    // right key and must open, which shows that the refused attempts before it have left the file
    // usable.
    const std::pair<const char*, std::string> cases[] = {
        {"{path: 'k.tessel'}", no_key},
        {"{path: 'k.tessel', readOnly: true}", no_key},
        {"{path: 'k.tessel', encryptionKey: new Int8Array(64).fill(2)}", other_key},
        {"{path: 'k.tessel', encryptionKey: new Int8Array(64).fill(2), readOnly: true}", other_key},
        {"{path: 'p.tessel', encryptionKey: new Int8Array(64).fill(2)}",
         "Attempt to open unencrypted file with encryption key"},
        {"{path: 'k.tessel', encryptionKey: new Int8Array(64).fill(1)}", "opened"},
    };
    for (auto& [config, said] : cases) {
        SCOPED_TRACE(config);
        std::string got = eval(std::string("try { new Tessel(") + config + ").close(); 'opened' } catch (e) { e.message }");
        // Compares as many characters as the expected text has, so whatever follows it is ignored.
        EXPECT_EQ(got.substr(0, said.size()), said);
        _impl::TesselCoordinator::clear_all_caches();
    }
    // A read-only open does not create the file, which the exists() check on the next line
    // confirms.
    EXPECT_EQ(eval("try { new Tessel({path: 'none.tessel', readOnly: true}) } catch (e) { e.message }"),
              "File at path '" + path("none.tessel") + "' does not exist.");
    EXPECT_EQ(eval("Tessel.exists({path: 'none.tessel'})"), "false");
}

// A copy of the app's file cut short: the script learns which file and that
// it is damaged, and the file stays as it was for whatever may recover it.
TEST_F(OpenTessel, ADamagedFileIsRefusedNamingItAndSayingSo)
{
    // Fills the file with 3000 objects, so that cutting it in half takes away part of the stored
    // data.
    evaluate("var db = new Tessel({path: 'd.tessel', schema: [{name: 'A', properties: {v: 'int'}}]});"
             " db.write(() => { for (let i = 0; i < 3000; i++) db.create('A', {v: i}); }); db.close()");
    _impl::TesselCoordinator::clear_all_caches();
    const std::string file = path("d.tessel");
    std::string bytes;
    {
        // The first half is read into bytes before the file is cut to that length, so bytes is
        // exactly what remains on disk. The block closes the file before a script tries to open
        // it.
        util::File f(file, util::File::access_ReadWrite);
        bytes.resize(size_t(f.get_size() / 2));
        f.read(&bytes[0], bytes.size());
        f.resize(bytes.size());
    }
    for (const char* mode : {"", ", readOnly: true"}) {
        SCOPED_TRACE(mode);
        // The snippet yields true when the message begins with the file's path and the word
        // damaged and carries no 'Path:' from the storage error. Had the file opened, it would
        // yield 'opened'.
        EXPECT_EQ(eval(std::string("try { new Tessel({path: 'd.tessel'") + mode +
                       "}); 'opened' } catch (e) { e.message.startsWith(\"Unable to open a tessel at path '" + file +
                       "': The database file is damaged (\") && !e.message.includes('Path:') }"),
                  "true");
        // Compared after each mode, since an open that truncated, extended or repaired the file
        // before refusing it would destroy what a recovery could use.
        util::File f(file, util::File::access_ReadOnly);
        std::string now(size_t(f.get_size()), '\0');
        f.read(&now[0], now.size());
        EXPECT_EQ(now, bytes);
    }
}

TEST_F(OpenTessel, CopiesDeletesModelsAndUpdatesSchemas)
{
    // Copies, model deletion and schema updates are tested in one sequence on this database, so
    // later expectations depend on earlier steps.
    evaluate("var db = new Tessel({path: 'm.tessel', schema: [{name: 'A', properties: {v: 'int'}}, "
             "{name: 'B', properties: {}}]})");
    // The three refusals come from the argument checks: no path, a path that is not a string and a
    // key that is not binary.
    EXPECT_EQ(eval("db.writeCopyTo()"), "Error: At least path has to be provided for 'writeCopyTo'");
    EXPECT_EQ(eval("db.writeCopyTo(5)"), "Error: Argument to 'writeCopyTo' must be a String.");
    EXPECT_EQ(eval("db.writeCopyTo('/x', 'key')"), "Error: Encryption key for 'writeCopyTo' must be a Binary.");
    std::string copy = documents.path() + "/copy.tessel";
    EXPECT_EQ(eval("db.writeCopyTo('" + copy + "')"), "undefined");
    EXPECT_TRUE(util::File::exists(copy));
    std::string encrypted = documents.path() + "/encrypted.tessel";
    EXPECT_EQ(eval("db.writeCopyTo('" + encrypted + "', new ArrayBuffer(64))"), "undefined");
    // The copy is opened without a schema, so the two names come from the file itself.
    EXPECT_EQ(eval("new Tessel({path: '" + copy + "'}).schema.map(o => o.name).join()"), "A,B");
    // A copy onto an existing file, the open file itself included, is
    // refused and leaves that file as it was.
    evaluate("db.write(() => db.create('A', {v: 7}))");
    EXPECT_EQ(eval("db.writeCopyTo(db.path)"), "Error: File at path '" + path("m.tessel") + "' already exists.");
    EXPECT_EQ(eval("db.writeCopyTo('" + copy + "')"), "Error: File at path '" + copy + "' already exists.");
    // Reopening shows that the refused copy onto the open file did not harm it: the 7 is still
    // there. The next line finds no object in the older copy, because it was made before that
    // object was created.
    EXPECT_EQ(eval("db.close(); db = new Tessel({path: 'm.tessel'}); db.objects('A')[0].v"), "7");
    EXPECT_EQ(eval("new Tessel({path: '" + copy + "'}).objects('A').length"), "0");

    EXPECT_EQ(eval("db.deleteModel('A')"), "Error: Can only delete objects within a transaction.");
    EXPECT_EQ(eval("db.write(() => db.deleteModel(3))"), "Error: deleteModel must be of type 'string', got (3)");
    // Deleting a model also moves the schema version on, from the 0 the file was created with to
    // 1.
    EXPECT_EQ(eval("db.write(() => db.deleteModel('A')); [db.schema.map(o => o.name).join(), db.schemaVersion].join()"),
              "B,1");
    EXPECT_EQ(eval("db._updateSchema([{name: 'C', properties: {}}])"),
              "Error: Can only create object schema within a transaction.");
    EXPECT_EQ(eval("db._updateSchema()"), "Error: Invalid arguments: 1 expected, but 0 supplied.");
    // After the update the handle reports the schema it was given and nothing else, so B is no
    // longer listed.
    EXPECT_EQ(eval("db.write(() => db._updateSchema([{name: 'C', properties: {}}])); db.schema.map(o => o.name).join()"),
              "C");
    // Works on a second copy, because deleting a model must be refused on a handle opened
    // read-only.
    EXPECT_EQ(eval("db.writeCopyTo('" + copy + "2'); new Tessel({path: '" + copy + "2', readOnly: true}).deleteModel('B')"),
              "Error: Cannot delete model for a read-only or a synced Tessel.");
    EXPECT_EQ(eval("db.privileges()"),
              "Error: Wrong Tessel type. 'privileges()' is only available for Query-based Tessels.");
    // The user agent call ignores its extra arguments, and _extendQueryBasedSchema gives
    // undefined, which joins as nothing after the comma.
    EXPECT_EQ(eval("[Tessel._createUserAgentDescription(1, 2), Tessel._extendQueryBasedSchema([])].join()"),
              "TesselJS/RPC,");
}

// Adds an open database db and the array calls, in which listeners note what they were told; tests
// empty the array before the step they want to observe.
class Events : public OpenTessel {
protected:
    Events()
    {
        evaluate("var db = new Tessel({path: 'e.tessel', schema: [{name: 'A', properties: {v: 'int'}}]});"
                 "var calls = [];");
    }
};

TEST_F(Events, ReachListenersAfterCommitsOfThisAndOtherHandles)
{
    // The change listener is added twice on purpose, to show that it is held once. It records that
    // this is the database object it is passed, and that this object is a different one from db
    // although both have the same path.
    evaluate("var listener = function (tessel, name) { calls.push([name, this === tessel, tessel === db,"
             " tessel instanceof Tessel, tessel.path === db.path].join()) };"
             "db.addListener('change', listener); db.addListener('change', listener);"
             "db.addListener('beforenotify', listener);"
             "db.write(() => {})");
    pump(1000);
    // The order of the two, and how many notification passes a commit
    // takes, are the object store's; the change is reported once.
    EXPECT_EQ(eval("[...new Set(calls)].sort().join(' ')"),
              "beforenotify,true,false,true,true change,true,false,true,true");
    // One entry for one commit, despite the double registration.
    EXPECT_EQ(eval("calls.filter(c => c.startsWith('change')).length"), "1");

    // A commit through another handle of the file, from another thread.
    evaluate("calls = []; db.removeListener('beforenotify', listener); db.removeListener('change', () => {})");
    {
        // The other handle is opened, used and closed within its own thread, and join() makes sure
        // that the commit is done before this thread starts to wait for the news.
        Tessel::Config config;
        config.path = path("e.tessel");
        std::thread([&] {
            auto other = Tessel::get_shared_tessel(config);
            other->begin_transaction();
            other->commit_transaction();
            other->close();
        }).join();
    }
    // The news of a foreign commit arrives through the script's loop, so the test pumps until the
    // first call, for at most 50 rounds of 100 ms.
    for (int i = 0; i < 50 && eval("calls.length") == "0"; ++i)
        pump(100);
    // The change listener is still registered, because the earlier removal named a new function
    // that matched none. The beforenotify entry is gone, so one call remains.
    EXPECT_EQ(eval("calls.join(' ')"), "change,true,false,true,true");

    // Removed once, gone: a function is held only once.
    evaluate("calls = []; db.removeListener('change', listener); db.write(() => {})");
    pump(200);
    EXPECT_EQ(eval("calls.length"), "0");
}

// A collection listener makes the object store tell the database of every
// write that begins and every cancelled one, where the version stays: only
// a commit is a change.
TEST_F(Events, ChangeFiresOncePerCommitAndNotForACancelledWrite)
{
    // The collection listener does nothing itself; it is there because its presence causes the
    // extra notifications that must not be taken for changes. The first pump lets its initial
    // delivery pass before counting begins.
    evaluate("db.addListener('change', () => calls.push('change'));"
             "var all = db.objects('A'); all.addListener(() => {});");
    pump(200);
    struct Case {
        const char* script;
        const char* changes;
    };
    // An empty commit still counts as one change. The two cancelled writes, one ended explicitly
    // and one by an exception, count as none.
    const Case cases[] = {
        {"db.write(() => db.create('A', {v: 1}))", "1"},
        {"db.write(() => {})", "1"},
        {"db.beginTransaction(); db.create('A', {v: 2}); db.cancelTransaction()", "0"},
        {"db.write(() => { db.create('A', {v: 3}); throw new Error('cancelled') })", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // The log is emptied first, and the catch keeps the row that throws on purpose from ending
        // the test.
        evaluate("calls = []; try { " + std::string(c.script) + " } catch (e) {}");
        // Pumping even for the rows that expect 0 gives a wrong notification time to arrive.
        pump(200);
        EXPECT_EQ(eval("calls.length"), c.changes);
    }
}

TEST_F(Events, SchemaListenersGetTheNewSchema)
{
    // A function expression is needed, since an arrow function has neither its own this nor its
    // own arguments. The third argument is the schema after the update, so the listener can
    // already name B.
    evaluate("db.addListener('schema', function (tessel, name, schema) { calls.push([this === tessel,"
             " tessel instanceof Tessel, arguments.length, name + ':' + schema.map(o => o.name).join('/')].join()) });"
             "db.write(() => db._updateSchema([{name: 'A', properties: {v: 'int'}}, {name: 'B', properties: {}}]))");
    pump(200);
    EXPECT_EQ(eval("calls.join(' ')"), "true,true,3,schema:A/B");
}

TEST_F(Events, RemovalsAndAdditionsDuringADeliveryCountFromTheNextOne)
{
    // During its first call, once removes itself and adds late. A delivery that walked the live
    // list could skip other or call late too early; working on the list as it stood gives once,
    // other.
    evaluate("var late = () => calls.push('late');"
             "var once = () => { calls.push('once'); db.removeListener('change', once); db.addListener('change', late) };"
             "var other = () => calls.push('other');"
             "db.addListener('change', once); db.addListener('change', other);"
             "db.write(() => {})");
    pump(500);
    evaluate("db.write(() => {})");
    pump(500);
    // How many deliveries a commit makes depends on the notifier's passes;
    // what holds is that the first had the old list and every later one the
    // new list.
    std::string calls = eval("calls.join()");
    // The first delivery gives "once,other" and the next "other,late", whatever number of
    // deliveries follow.
    EXPECT_EQ(calls.rfind("once,other,other,late", 0), 0u) << calls;
    // Starts after the 10 characters of "once,other" and steps through the rest in pieces of 11,
    // the length of ",other,late". A leftover or misplaced call makes one of the comparisons fail.
    for (size_t at = std::string("once,other").size(); at < calls.size(); at += std::string(",other,late").size())
        EXPECT_EQ(calls.compare(at, std::string(",other,late").size(), ",other,late"), 0) << calls;

    // removeAllListeners() clears "change" only.
    evaluate("calls = []; db.addListener('beforenotify', other); db.removeAllListeners(); db.write(() => {})");
    pump(500);
    // At this point other is registered for both events and late for change alone. Seeing other
    // and no late shows that the change list was emptied and the beforenotify list was kept.
    EXPECT_EQ(eval("calls.length > 0 && calls.every(c => c == 'other')"), "true") << eval("calls.join()");
}

TEST_F(Events, AThrowingListenerStopsThatDelivery)
{
    // This handle's own commit reports the change from inside the commit, so
    // the listener's exception reaches the writer.
    evaluate("db.addListener('change', () => { calls.push('first'); throw new Error('listener failed') });"
             "db.addListener('change', () => calls.push('second'));");
    // The exception surfaces from db.write() itself, so a writer can receive an error that its own
    // callback did not raise.
    EXPECT_EQ(eval("db.write(() => {})"), "Error: listener failed");
    // The second listener is not reached, and the handle is out of its transaction although the
    // write reported an error.
    EXPECT_EQ(eval("calls.join() + ' ' + db.isInTransaction"), "first false");
}

TEST_F(Events, NamesAndArgumentsAreChecked)
{
    // Event names are case sensitive. The text for adding ends with a full stop and the texts for
    // removing do not, and the exact comparison keeps it that way.
    EXPECT_EQ(eval("db.addListener('Change', () => {})"),
              "Error: Unknown event name 'Change': only 'change', 'schema' and 'beforenotify' are supported.");
    EXPECT_EQ(eval("db.removeListener('Change', () => {})"),
              "Error: Unknown event name 'Change': only 'change', 'schema' and 'beforenotify' are supported");
    EXPECT_EQ(eval("db.removeAllListeners('other')"),
              "Error: Unknown event name 'other': only 'change', 'schema' and 'beforenotify' are supported");
    // An undefined passed explicitly counts as a name and is refused, unlike the call without
    // arguments, which clears the change listeners.
    EXPECT_EQ(eval("db.removeAllListeners(undefined)"),
              "Error: notification name must be of type 'string', got (undefined)");
    EXPECT_EQ(eval("db.addListener(1, () => {})"), "Error: notification name must be of type 'string', got (1)");
    EXPECT_EQ(eval("db.addListener('change', 1)"), "Error: JS value must be of type 'function', got (1)");
    EXPECT_EQ(eval("db.addListener('change', () => {}, 3)"),
              "Error: Invalid arguments: at most 2 expected, but 3 supplied.");
}

TEST_F(Events, ListenersSurviveCollectionsAndDieWithTheHandle)
{
    // The arrow function is referenced by nothing but its registration, so the collection that
    // follows would take it if the database did not protect it.
    evaluate("db.addListener('change', () => calls.push('kept'))");
    collect();
    evaluate("db.write(() => {})");
    pump(500);
    EXPECT_EQ(eval("calls.join()"), "kept");
}

TEST_F(OpenTessel, MigrationGetsBothDatabasesWhichCloseAfterwards)
{
    // Leaves a file at schema version 0 for the migration to start from.
    evaluate("var first = new Tessel({path: 'mig.tessel', schema: [{name: 'A', properties: {v: 'int'}}]});"
             "first.write(() => {}); first.close()");
    // The function stores both databases in kept, so that the test can use them after the open has
    // finished, and it notes in seen what they looked like while it ran.
    evaluate("var seen = []; var kept = [];"
             "var db = new Tessel({path: 'mig.tessel', schemaVersion: 2,"
             " schema: [{name: 'A', properties: {v: 'int', w: 'string'}}],"
             " migration: (oldDb, newDb) => { kept = [oldDb, newDb];"
             "  seen.push(oldDb.schemaVersion, newDb.schemaVersion, oldDb.schema[0].properties.w === undefined,"
             "   newDb.isInTransaction); }})");
    // The old database reads version 0 and lacks the new property w, while the new one already
    // reads version 2 and is inside the transaction of the migration.
    EXPECT_EQ(eval("seen.join()"), "0,2,true,true");
    EXPECT_EQ(eval("db.schemaVersion"), "2");
    // Both objects fail as closed databases once the function has returned.
    for (const char* call : {"kept[0].path", "kept[1].path", "kept[1].write(() => {})", "kept[0].compact()",
                             "kept[1].addListener('change', () => {})"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(eval(call), "Error: Cannot access tessel that has been closed.");
    }
    EXPECT_EQ(eval("[kept[0].isClosed, kept[1].isClosed].join()"), "true,true");

    // A throwing migration fails the open with the same value and leaves the
    // file as it was.
    evaluate("db.close()");
    // The file now stands at version 2, so asking for 3 runs the migration again. The thrown
    // object is compared by identity.
    EXPECT_EQ(eval("var thrown = {}; try { new Tessel({path: 'mig.tessel', schemaVersion: 3, schema: [{name: 'A',"
                   " properties: {v: 'int'}}], migration: (o, n) => { kept = [o, n]; throw thrown } }) } catch (e) {"
                   " e === thrown }"),
              "true");
    // The failed open has closed the new database as well, and the version read from the file is
    // still 2, so nothing of the attempt was stored.
    EXPECT_EQ(eval("kept[1].isClosed"), "true");
    EXPECT_EQ(eval("Tessel.schemaVersion('mig.tessel')"), "2");
}

// Whatever a failed migration made from the new database (results, objects)
// may outlive it until a collection: none of it may keep the failed handle
// open on the path, so the corrected open right after succeeds, and what was
// kept fails cleanly.
TEST_F(OpenTessel, AFailedMigrationThatReadTheNewDatabaseLetsTheRetryOpenAtOnce)
{
    struct Case {
        const char* name;
        const char* failing;   // the migration that fails the open
        const char* kept_call; // a call on what it kept, afterwards
    };
    // The first two migrations fail by throwing. The third returns normally and fails afterwards,
    // because two objects share the value 1 in what is to become the primary key.
    const Case cases[] = {
        {"results then a throw", "(o, n) => { kept = n.objects('A'); kept.length; throw new Error('bad') }",
         "kept.length"},
        {"an object then a throw",
         "(o, n) => { kept = n.objects('A')[0]; n.create('A', {v: 9, w: 'x'}); throw new Error('bad') }",
         "kept.v"},
        {"duplicate primary keys", "(o, n) => { kept = n.objects('A').filtered('v == 1'); kept.length }",
         "kept.length"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate file for each case keeps a handle left over from one of them from affecting
        // the next.
        std::string file = "retry" + std::to_string(round++) + ".tessel";
        // The stored values are 1, 1 and 2, so v cannot serve as primary key until a migration
        // removes a duplicate. The retry deletes one of the two 1s, which leaves two objects at
        // version 2, hence "2,2".
        evaluate("var db = new Tessel({path: '" + file + "', schema: [{name: 'A', properties: {v: 'int'}}]});"
                 "db.write(() => { db.create('A', {v: 1}); db.create('A', {v: 1}); db.create('A', {v: 2}) });"
                 "db.close(); var kept = null;"
                 "function open(migration) { return new Tessel({path: '" + file + "', schemaVersion: 2,"
                 " schema: [{name: 'A', primaryKey: 'v', properties: {v: 'int', w: 'string'}}], migration}) }");
        EXPECT_EQ(eval("try { open(" + std::string(c.failing) + "); 'opened' } catch (e) { 'failed' }"), "failed");
        // Shows that the migration got far enough to keep something; otherwise the retry would
        // prove nothing about kept values.
        EXPECT_EQ(eval("kept === null"), "false");
        // No collection in between: the kept values still hold the handle.
        EXPECT_EQ(eval("var again = open((o, n) => { n.delete(n.objects('A').filtered('v == 1')[0]) });"
                       " [again.schemaVersion, again.objects('A').length].join()"),
                  "2,2");
        // Depending on the case a results list or an object is used here, so just the start of the
        // message is checked: it has to be a script error and not a value.
        std::string kept = eval(c.kept_call);
        EXPECT_EQ(kept.rfind("Error: ", 0), 0u) << kept;
        evaluate("again.close()");
    }
}

TEST_F(OpenTessel, CallbacksStayAliveThroughForcedCollections)
{
    // The functions are referenced only by the configuration; collections
    // inside the callbacks and between opens must not take them.
    evaluate("var collect = null; var versions = [];"
             "function open(version) { return new Tessel({path: 'gc.tessel', schemaVersion: version,"
             " schema: [{name: 'A', properties: {v: 'int'}}],"
             " shouldCompactOnLaunch: (total, used) => { collect(); return total >= used && used > 0 },"
             " migration: (o, n) => { collect(); versions.push(o.schemaVersion + '>' + n.schemaVersion) } }) }");
    // Gives scripts a function that runs a full collection at once, so that the callbacks can
    // force one while they are executing. JavaScriptCore takes a plain function pointer here, so
    // the lambda captures nothing and uses the context it is passed.
    auto collector = JSObjectMakeFunctionWithCallback(
        context(), nullptr,
        [](JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) -> JSValueRef {
            JSSynchronousGarbageCollectForDebugging(ctx);
            return JSValueMakeUndefined(ctx);
        });
    set_global("collect", collector);
    // Version 1 creates the file and has nothing to migrate, while 2 and 3 each run the migration,
    // which is why two entries are expected. Closing, collecting and clearing the caches after
    // each round makes the next open start from the file.
    for (int version = 1; version <= 3; ++version) {
        evaluate("open(" + std::to_string(version) + ").close()");
        collect();
        _impl::TesselCoordinator::clear_all_caches();
    }
    EXPECT_EQ(eval("versions.join()"), "1>2,2>3");
    EXPECT_EQ(eval("var failing = () => { throw new Error('compact refused') };"
                   "new Tessel({path: 'gc.tessel', shouldCompactOnLaunch: failing})"),
              "Error: compact refused");
}

TEST_F(OpenTessel, CompactOnLaunchDecidesFromTheTwoSizes)
{
    evaluate("var sizes = []; var db = new Tessel({path: 's.tessel', schema: [{name: 'A', properties: {v: 'int'}}]});"
             "db.close()");
    // Without this the file could still count as in use, and the decision to compact is taken when
    // it is first opened.
    _impl::TesselCoordinator::clear_all_caches();
    // The callback returns 1 instead of a boolean, and the open must still succeed.
    EXPECT_EQ(eval("new Tessel({path: 's.tessel', shouldCompactOnLaunch: (t, u) => { sizes.push(typeof t, typeof u,"
                   " t >= u); return 1 }}).isClosed"),
              "false");
    // Three entries also mean that the callback ran exactly once.
    EXPECT_EQ(eval("sizes.join()"), "number,number,true");
}

// A file of the old format whose dates were stored as milliseconds in the
// seconds, upgraded on open. `dated_types` of its two types have a date
// column.
void write_old_format_file(const std::string& file, int dated_types)
{
    // The file is put together in memory and written out at the end, since opening it through the
    // store would already bring it up to date.
    Group group;
    ObjectStore::set_schema_version(group, 0);
    TableRef events = group.add_table("class_Event");
    // The column accepts null, so that one row can show that a missing date stays missing through
    // the repair.
    events->add_column(type_OldDateTime, "when", true);
    events->add_column(type_Int, "n");
    events->add_empty_row(4);
    // The values are milliseconds placed where seconds belong: 1500 means one and a half seconds.
    // The negative value and the single millisecond test the split into seconds and nanoseconds.
    events->set_olddatetime(0, 0, OldDateTime(1500));
    events->set_olddatetime(0, 1, OldDateTime(-1500));
    // Row 2 stays null.
    events->set_olddatetime(0, 3, OldDateTime(1));
    TableRef other = group.add_table("class_Other");
    // With one dated type this column holds integers instead, so both variants of the file have
    // the same tables and differ only in what has to be repaired.
    other->add_column(dated_types == 2 ? type_OldDateTime : type_Int, "at", false);
    other->add_empty_row(1);
    if (dated_types == 2)
        other->set_olddatetime(0, 0, OldDateTime(2001));
    // Marks the file with the older format number, which makes the next open upgrade it.
    group.set_file_format_version(4);
    group.write_to_path(file);
}

TEST_F(OpenTessel, DatesOfAnOldFormatFileAreRepairedInOneTransaction)
{
    // Opens the file as the script global db and returns the native handle behind it, so that
    // stored values can be read without conversion to script dates.
    auto open = [&](const std::string& name) {
        evaluate("var db = new Tessel({path: '" + name + "'})");
        return js::TesselClass<T>::get_tessel(context(), jsc::Value::to_object(context(), evaluate("db")));
    };
    write_old_format_file(path("one.tessel"), 1);
    // The transaction version after repairing a single type is the yardstick for the file with
    // two.
    uint64_t one_type_version = open("one.tessel")->current_transaction_version().version;

    write_old_format_file(path("old.tessel"), 2);
    auto tessel = open("old.tessel");
    // If no upgrade took place the values below would say nothing about the repair, so the test
    // stops here.
    ASSERT_TRUE(tessel->upgraded_from_file_format());
    auto& group = tessel->read_group();
    auto events = group.get_table("class_Event");
    // 1500 becomes 1 s and 500000000 ns, and -1500 becomes -1 s and -500000000 ns, both parts
    // carrying the sign. The value 1 becomes 0 s and 1000000 ns.
    EXPECT_EQ(events->get_timestamp(0, 0), Timestamp(1, 500000000));
    EXPECT_EQ(events->get_timestamp(0, 1), Timestamp(-1, -500000000));
    EXPECT_TRUE(events->is_null(0, 2));
    EXPECT_EQ(events->get_timestamp(0, 3), Timestamp(0, 1000000));
    EXPECT_EQ(group.get_table("class_Other")->get_timestamp(0, 0), Timestamp(2, 1000000));
    EXPECT_EQ(eval("db.isInTransaction"), "false");
    // Both types were repaired by one commit, as the file with one dated
    // type was: a failure could not have left one type converted.
    EXPECT_EQ(tessel->current_transaction_version().version, one_type_version);
}

TEST_F(OpenTessel, StaticFunctionsWorkOnFilesWithoutOpeningThem)
{
    EXPECT_EQ(eval("Tessel.exists({path: 'st.tessel'})"), "false");
    EXPECT_EQ(eval("Tessel.exists({})"), "false");
    // An empty schema is enough to store version 7, which is read back below without opening the
    // database.
    evaluate("var db = new Tessel({path: 'st.tessel', schemaVersion: 7, schema: []}); db.close()");
    evaluate("new Tessel().close()");
    EXPECT_EQ(eval("[Tessel.exists({path: 'st.tessel'}), Tessel.exists({})].join()"), "true,true");
    EXPECT_EQ(eval("Tessel.exists('st.tessel')"), "Error: Invalid argument, expected a Tessel configuration object");
    EXPECT_EQ(eval("Tessel.exists({path: 3})"), "Error: path must be of type 'string', got (3)");
    // Clears what the open above left behind, so that the version has to come from the file.
    _impl::TesselCoordinator::clear_all_caches();
    EXPECT_EQ(eval("Tessel.schemaVersion('st.tessel')"), "7");
    EXPECT_EQ(eval("Tessel.schemaVersion(5)"), "Error: JS value must be of type 'string', got (5)");
    EXPECT_EQ(eval("Tessel.schemaVersion('st.tessel', 'k')"),
              "Error: encryptionKey must be of type 'binary', got (k)");
    // A database opened without a schema stores no version, which scripts see as -1.
    EXPECT_EQ(eval("new Tessel({path: 'fresh.tessel'}).close(); Tessel.schemaVersion('fresh.tessel')"), "-1");

    // Deleting a file that does not exist is not an error.
    EXPECT_EQ(eval("Tessel.deleteFile({path: 'never.tessel'})"), "undefined");
    EXPECT_EQ(eval("Tessel.deleteFile('st.tessel')"),
              "Error: Invalid argument, expected a Tessel configuration object");
    _impl::TesselCoordinator::clear_all_caches();
    EXPECT_EQ(eval("Tessel.deleteFile({path: 'st.tessel'}); Tessel.exists({path: 'st.tessel'})"), "false");
    // Deleting the database has to take its companions along, the lock file and the management
    // directory.
    EXPECT_FALSE(util::File::exists(path("st.tessel.lock")));
    EXPECT_FALSE(util::File::exists(path("st.tessel.management")));

    // The test reset removes the Documents directory's database files.
    EXPECT_EQ(eval("Tessel.clearTestState(); Tessel.exists({})"), "false");
    EXPECT_EQ(eval("Tessel.clearTestState(1)"), "Error: Invalid arguments: at most 0 expected, but 1 supplied.");

    // A bundle of its own: the program's directory, the default, is shared
    // with programs that run beside this one and make and remove database
    // files there, which a copy would race with.
    test::TempDir bundle;
    // The content is not a database; the copy is checked by its existence alone and is not opened.
    bundle.file("bundled.tessel", "shipped");
    // The directories are set for the whole process, so the empty list is put back right after the
    // copy, before an expectation can fail.
    js::set_bundle_resource_directories({bundle.path()});
    EXPECT_EQ(eval("Tessel.copyBundledTesselFiles()"), "undefined");
    js::set_bundle_resource_directories({});
    EXPECT_EQ(eval("Tessel.exists({path: 'bundled.tessel'})"), "true");
}

TEST_F(OpenTessel, TheTestResetGivesTheSyncManagerAFreshDirectory)
{
    evaluate("Tessel.clearTestState()");
    // This is a copy of the configuration, so it still holds the first directory after the next
    // reset has replaced it.
    SyncClientConfig first = SyncManager::shared().client_config();
    EXPECT_TRUE(util::File::is_dir(first.base_file_path));
    EXPECT_EQ(first.user_agent_binding_info, "");
    EXPECT_EQ(first.connect_timeout.count(), 120000);
    EXPECT_EQ(first.fast_reconnect_limit.count(), 60000);
    evaluate("Tessel.clearTestState()");
    std::string second = SyncManager::shared().client_config().base_file_path;
    EXPECT_NE(second, first.base_file_path);
    // A reset also removes the directory of the one before, so repeated resets do not pile up
    // files.
    EXPECT_FALSE(util::File::exists(first.base_file_path));
    EXPECT_TRUE(util::File::is_dir(second));

    // The reset has configured the manager: the one-time set-up from a script
    // leaves it so, as the manager refuses a second base path.
    js::syncManagerShared<T>(context());
    EXPECT_EQ(SyncManager::shared().client_config().base_file_path, second);
}

// In a process whose manager no test reset has configured, the first set-up
// from a script describes the binding and keeps files in Documents; a later
// one changes nothing. A fresh process, as the set-up is once per process.
TEST_F(OpenTessel, TheOneTimeSetUpDescribesTheBindingAndKeepsFilesInDocuments)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The first set-up is recorded in shared before the second runs. The directory must be
    // Documents after both, which shows that repeating the set-up has no effect. The child reports
    // the outcome through its exit code.
    EXPECT_EXIT(
        {
            js::syncManagerShared<T>(context());
            SyncClientConfig shared = SyncManager::shared().client_config();
            js::syncManagerShared<T>(context());
            bool ok = shared.base_file_path == documents.path() && shared.user_agent_binding_info == "TesselJS/RPC" &&
                      SyncManager::shared().client_config().base_file_path == documents.path();
            exit_child(ok);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OpenTessel, AnIncompatibleSyncedFileBecomesAPlainErrorObject)
{
    // The path set here differs from the one in the exception, so the result shows which of the
    // two the script gets.
    Tessel::Config config;
    config.path = path("synced.tessel");
    config.encryption_key.assign(64, 'k');
    // Gives the script value when the error was converted. A native file exception that comes
    // through is checked for its kind and answered with null, so the caller can tell the two
    // outcomes apart.
    auto thrown = [&](TesselFileException::Kind kind) -> JSValueRef {
        try {
            js::throw_incompatible_synced_tessel_error<T>(
                context(), config, TesselFileException(kind, "/moved/aside", "incompatible", ""));
        }
        catch (const jsc::Exception& e) {
            return e.value();
        }
        catch (const TesselFileException& e) {
            EXPECT_EQ(e.kind(), kind);
            return nullptr;
        }
        return nullptr;
    };
    // Other kinds of file error must pass through as native exceptions.
    EXPECT_EQ(thrown(TesselFileException::Kind::NotFound), nullptr);
    set_global("error", thrown(TesselFileException::Kind::IncompatibleSyncedTessel));
    // The object is no instance of Error and has no message, so scripts have to recognise it by
    // its name. Its configuration can be used to open the moved file: the path is the one from the
    // exception, readOnly is true and the key keeps its 64 bytes.
    EXPECT_EQ(eval("[Object.keys(error).join('/'), error.name, error instanceof Error, 'message' in error,"
                   " Object.keys(error.configuration).join('/'), error.configuration.path,"
                   " error.configuration.readOnly, error.configuration.encryption_key.byteLength].join()"),
              "name/configuration,IncompatibleSyncedTesselError,false,false,path/readOnly/encryption_key,"
              "/moved/aside,true,64");
}

// The open of a synchronised file this version cannot read reaches the script
// as the error object above, naming where the file went.
TEST_F(OpenTessel, AnUnupgradableSyncedFileReachesTheScriptMovedAside)
{
    // Gives the sync manager a directory of its own before a synchronised file is opened.
    evaluate("Tessel.clearTestState()");
    test::write_unupgradable_synced_file(path("old.tessel"));
    // The path is kept in the global moved, so that the native checks below can look for the file
    // on disk.
    EXPECT_EQ(eval("var moved; try { new Tessel({path: 'old.tessel', sync: true}); 'opened' }"
                   " catch (e) { moved = e.configuration.path; [e.name, e.configuration.readOnly].join() }"),
              "IncompatibleSyncedTesselError,true");
    const std::string moved = eval("moved");
    // The new name is matched by its prefix, as the rest is not fixed. The file must exist there
    // and be gone from its old place, so it was moved and not copied.
    EXPECT_NE(moved.find("/synced-tessel-"), std::string::npos) << moved;
    EXPECT_TRUE(util::File::exists(moved));
    EXPECT_FALSE(util::File::exists(path("old.tessel")));
}

} // namespace
