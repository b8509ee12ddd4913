// The message store as users meet it: kestrel send and kestrel monitor record what they send and
// receive, kestrel messages shows it, against kestrel-modemsim, each as its own process. A payload
// whose monitor is killed between its segments still comes out whole; a status report turns a
// sent message delivered; a store on a full disk keeps the message on the handset; texts in any
// script and pictures come out as they were sent.
#include "clisessiontest.h"
#include "pgserver.h"
#include "support/deliverytpdus.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QThread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kOwnNumber = "+491710000001";

class CliStore : public CliSession {
protected:
    TRun Messages(const QStringList &args, const QString &store = {})
    {
        return Kestrel(QStringList{"messages", "--store", store.isEmpty() ? StorePath() : store} + args);
    }
    QStringList Monitor(const QStringList &more) const { return Session(QStringList{"monitor"} + more); }
    int StoredCount() { return static_cast<int>(sim.Control("stored").size()) - 1; }
    // Waits until the handset holds count messages (arrivals take 100 ms each).
    bool WaitForStored(int count)
    {
        for (int i = 0; i < 100; ++i) {
            if (StoredCount() >= count)
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    // The messages of the store, oldest first.
    // The texts of every stored message, sorted.
    std::vector<QString> SortedTexts(const QString &store)
    {
        std::vector<QString> texts;
        for (const QJsonObject &m : List({}, store))
            texts.push_back(m["text"].toString());
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    std::vector<QJsonObject> List(const QStringList &filter = {}, const QString &store = {})
    {
        const TRun r = Messages(QStringList{"list"} + filter, store);
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        return r.json;
    }
    QJsonObject Show(const QJsonObject &listed)
    {
        const TRun r = Messages({"show", QString::number(listed["id"].toInteger())});
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        return r.json.empty() ? QJsonObject() : r.json.front();
    }
};

TEST_F(CliStore, MultipartSurvivesAKilledMonitorBetweenItsSegments)
{
    const QStringList options{"--indications", "deliver,only-indication"};
    {
        TRunningKestrel first(Monitor(options));
        ASSERT_TRUE(first.WaitForEvent("registration"));
        sim.Control(QString("deliver-pdu ") + kConcat1);
        ASSERT_TRUE(first.WaitForEvent("message"));
        first.Kill();
    }
    // Before the second half comes the store holds the first, incomplete.
    std::vector<QJsonObject> listed = List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"].toString(), "incomplete");
    EXPECT_EQ(listed[0]["parts"].toInt(), 2);
    EXPECT_EQ(listed[0]["partsPresent"].toInt(), 1);

    TRunningKestrel second(Monitor(options));
    ASSERT_TRUE(second.WaitForEvent("registration"));
    sim.Control(QString("deliver-pdu ") + kConcat2);
    // The stack knew the first part again: the log completes the payload as without the kill.
    ASSERT_TRUE(second.WaitFor([](const QJsonObject &json) {
        return json["event"] == "log" && json["line"] == "*ref:BD, #2/2, , addr:0000 complete EMS";
    }));
    const TRun run = second.Stop();
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(Events(run, "error").empty()) << run.out.toStdString();

    listed = List();
    ASSERT_EQ(listed.size(), 1u);
    const QJsonObject m = listed[0];
    EXPECT_EQ(m["direction"].toString(), "in");
    EXPECT_EQ(m["peer"].toString(), "+441234567890");
    EXPECT_EQ(m["kind"].toString(), "text");
    EXPECT_EQ(m["status"].toString(), "received");
    EXPECT_EQ(m["parts"].toInt(), 2);
    EXPECT_EQ(m["partsPresent"].toInt(), 2);
    EXPECT_TRUE(
        m["text"].toString().startsWith("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,"))
        << m["text"].toString().toStdString();
    const QJsonObject shown = Show(m);
    const QJsonArray segments = shown["segments"].toArray();
    ASSERT_EQ(segments.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QJsonObject s = segments[i].toObject();
        EXPECT_EQ(s["sequence"].toInt(), i + 1);
        // The handset's PDU, its service-centre field first.
        EXPECT_TRUE(s["pdu"].toString().endsWith(i == 0 ? kConcat1 : kConcat2))
            << s["pdu"].toString().toStdString();
        EXPECT_TRUE(s["pdu"].toString().startsWith("07")) << s["pdu"].toString().toStdString();
        EXPECT_GE(s["storageIndex"].toInt(), 1);
    }
    EXPECT_EQ(StoredCount(), 0);
}

TEST_F(CliStore, StatusReportDecidesTheSentMessagesStatus)
{
    // TP-ST 0x00-0x1F delivered, 0x20-0x3F still trying, 0x40 and above failed for good.
    struct TCase {
        const char *status;
        const char *expected;
    };
    const TCase cases[] = {{"00", "delivered"}, {"21", "sent"}, {"45", "failed"}};
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.status);
        const QString text = QString("Report %1").arg(c.status);
        const TRun sent = Kestrel(Session(
            {"send", "--to", kOwnNumber, "--text", text, "--status-report", "--indications", "none"}));
        ASSERT_EQ(sent.status, 0) << sent.err.toStdString();
        ASSERT_EQ(sent.json.size(), 1u);
        const int reference = sent.json[0]["reference"].toInt(-1);
        ASSERT_GE(reference, 0) << sent.out.toStdString();
        const qint64 id = sent.json[0]["id"].toInteger();
        ASSERT_GT(id, 0) << sent.out.toStdString();
        ASSERT_TRUE(WaitForStored(1)); // the message itself comes back

        TRunningKestrel monitor(Monitor({"--indications", "deliver,status"}));
        ASSERT_TRUE(monitor.WaitForEvent("registration"));
        // SMS-STATUS-REPORT: MR, recipient +491710000001, time stamps, TP-ST.
        const QString report = QString("06%1%2%3%4%5")
                                   .arg(reference, 2, 16, QChar('0'))
                                   .arg("0C91947101000010", "42506070809000", "42506070809000", c.status);
        const QStringList answer = sim.Control("status-report " + report.toUpper());
        ASSERT_EQ(answer.value(0), "OK") << answer.join('\n').toStdString();
        ASSERT_TRUE(monitor.WaitFor([](const QJsonObject &json) {
            return json["event"] == "message" && json["message"].toObject()["class"] == "TSMSStatusReport";
        }));
        const TRun run = monitor.Stop();
        ASSERT_EQ(run.status, 0) << run.err.toStdString();

        const TRun shown = Messages({"show", QString::number(id)});
        ASSERT_EQ(shown.status, 0) << shown.err.toStdString();
        const QJsonObject m = shown.json.at(0);
        EXPECT_EQ(m["direction"].toString(), "out");
        EXPECT_EQ(m["peer"].toString(), kOwnNumber);
        EXPECT_EQ(m["text"].toString(), text);
        EXPECT_EQ(m["status"].toString(), c.expected) << shown.out.toStdString();
        EXPECT_EQ(m["modem"].toString(), sim.Device()); // sent through it
        const QJsonObject segment = m["segments"].toArray().at(0).toObject();
        EXPECT_EQ(segment["mr"].toInt(), reference);
        EXPECT_EQ(segment["reportStatus"].toInt(-1), QString(c.status).toInt(nullptr, 16));
    }
    // The messages themselves came back to the handset and were recorded as received.
    std::vector<QString> received;
    for (const QJsonObject &m : List({"--status", "received"}))
        received.push_back(m["text"].toString());
    EXPECT_EQ(received, (std::vector<QString>{"Report 00", "Report 21", "Report 45"}));
}

TEST_F(CliStore, TextModeSendGoesAsTextAndIsRecordedAsItsPDU)
{
    // Characters whose default-alphabet codes differ from their text, one of the extension table.
    const QString text = "a@b_$ {x}";
    const TRun sent = Kestrel(Session({"send", "--to", "+491710000002", "--text", text, "--format", "text"}));
    ASSERT_EQ(sent.status, 0) << sent.err.toStdString();
    // "sent REFERENCE DESTINATION TPDU": what reached the network reads as the text.
    const QStringList sentList = sim.Control("sent");
    ASSERT_EQ(sentList.size(), 2) << sentList.join('\n').toStdString();
    const QString tpdu = sentList[0].section(' ', 3, 3);
    const TRun wire = Kestrel({"pdu", "decode", "--mo", "--no-sca", tpdu});
    ASSERT_EQ(wire.json.size(), 1u) << wire.out.toStdString();
    EXPECT_EQ(wire.json[0]["text"].toString(), text);
    // The store has the text, and the segment as the PDU that carries it.
    const TRun shown = Messages({"show", QString::number(sent.json.at(0)["id"].toInteger())});
    ASSERT_EQ(shown.json.size(), 1u) << shown.err.toStdString();
    EXPECT_EQ(shown.json[0]["text"].toString(), text);
    EXPECT_EQ(shown.json[0]["status"].toString(), "sent");
    const QString pdu = shown.json[0]["segments"].toArray().at(0).toObject()["pdu"].toString();
    const TRun stored = Kestrel({"pdu", "decode", "--mo", pdu});
    ASSERT_EQ(stored.json.size(), 1u) << stored.out.toStdString();
    EXPECT_EQ(stored.json[0]["text"].toString(), text);
}

// A small tmpfs that the test fills; unmounted whatever happens.
class TSmallDisk {
public:
    explicit TSmallDisk(const QString &path) : m_path(path)
    {
        QDir().mkpath(path);
        m_mounted = mount("tmpfs", path.toLocal8Bit().constData(), "tmpfs", 0, "size=1m") == 0;
    }
    ~TSmallDisk()
    {
        if (m_mounted)
            umount2(m_path.toLocal8Bit().constData(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }
    // Writes zeros until the disk is full.
    void Fill() const
    {
        const int fd = open(Filler().toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, '\0');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    void Free() const { QFile::remove(Filler()); }

private:
    QString Filler() const { return m_path + "/filler"; }
    QString m_path;
    bool m_mounted = false;
};

TEST_F(CliStore, StoreOnAFullDiskKeepsTheMessageOnTheHandset)
{
    TSmallDisk disk(dir.filePath("small"));
    if (!disk.Mounted())
        GTEST_SKIP() << "mounting a tmpfs needs root (CI runs as root)";
    const QString store = dir.filePath("small/messages.sqlite");
    ASSERT_EQ(Messages({"list"}, store).status, 0); // created while there is room
    disk.Fill();

    sim.Control(QString("store SM 0 ") + kDeliverHello);
    TRunningKestrel monitor(Monitor({"--store", store, "--indications", "deliver,only-indication"}));
    ASSERT_TRUE(monitor.WaitForEvent("error"));
    ASSERT_TRUE(monitor.WaitForEvent("registration"));
    // A second message while the disk is still full: kept as well, and not reported again.
    sim.Control("deliver +4917123 Second");
    EXPECT_FALSE(monitor.WaitForEvent("error", 3000));
    EXPECT_EQ(StoredCount(), 2);

    // Room again: the next message is recorded, and with it what was kept.
    disk.Free();
    sim.Control("deliver +4917123 Third");
    int handled = 0;
    ASSERT_TRUE(monitor.WaitFor(
        [&](const QJsonObject &json) { return json["event"] == "message" && ++handled == 3; }));
    const TRun run = monitor.Stop();
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    const auto errors = Events(run, "error");
    ASSERT_EQ(errors.size(), 1u) << run.out.toStdString();
    EXPECT_TRUE(errors[0]["message"].toString().startsWith("The message store cannot be written"))
        << errors[0]["message"].toString().toStdString();
    EXPECT_EQ(StoredCount(), 0);
    EXPECT_EQ(SortedTexts(store), (std::vector<QString>{"Hello deliver", "Second", "Third"}));
}

TEST_F(CliStore, TextsAndPicturesComeOutAsTheyWereSent)
{
    // A picture message: a frame with a border and a diagonal, and its text.
    QImage picture(72, 28, QImage::Format_RGB32);
    picture.fill(Qt::white);
    for (int x = 0; x < 72; ++x)
        for (int y = 0; y < 28; ++y)
            if (x == 0 || y == 0 || x == 71 || y == 27 || x == y * 2)
                picture.setPixel(x, y, qRgb(0, 0, 0));
    const QString file = dir.filePath("picture.png");
    ASSERT_TRUE(picture.save(file));
    QJsonArray rows;
    for (int y = 0; y < 28; ++y) {
        QString row;
        for (int x = 0; x < 72; ++x)
            row += picture.pixel(x, y) == qRgb(0, 0, 0) ? '#' : '.';
        rows.append(row);
    }
    // Cyrillic, CJK, an emoji outside the basic plane, and the Greek capitals of the 7-bit alphabet.
    const QString ucs2 = QString::fromUtf8("Привет, 世界 \U0001F600!");
    const QString greek = QString::fromUtf8("ΔΦΓΛΩΠΨΣΘΞ");
    struct TCase {
        QStringList content;
        const char *kind;
        QString text;
    };
    const TCase cases[] = {
        {{"--ucs2", ucs2}, "text", ucs2},
        {{"--text", greek}, "text", greek},
        {{"--picture", file, "--text", "Look"}, "picture", "Look"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.content.join(' ').toStdString());
        const TRun sent =
            Kestrel(Session(QStringList{"send", "--to", kOwnNumber, "--indications", "none"} + c.content));
        ASSERT_EQ(sent.status, 0) << sent.err.toStdString();
        const int segments = sent.json.at(0)["sent"].toInt();
        ASSERT_TRUE(WaitForStored(segments));
        // The monitor handles what came back and ends after its last segment.
        QProcess monitor;
        monitor.start(KESTREL_PROGRAM, Monitor({"--count", QString::number(segments), "--seconds", "30"}));
        const TRun run = Finish(monitor);
        ASSERT_EQ(run.status, 0) << run.err.toStdString();
        ASSERT_EQ(StoredCount(), 0);

        const auto out = List({"--status", "sent", "--limit", "1"});
        const auto in = List({"--status", "received", "--limit", "1"});
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(in.size(), 1u);
        for (const QJsonObject &m : {out[0], in[0]}) {
            SCOPED_TRACE(m["direction"].toString().toStdString());
            EXPECT_EQ(m["peer"].toString(), kOwnNumber);
            EXPECT_EQ(m["kind"].toString(), c.kind);
            EXPECT_EQ(m["text"].toString(), c.text);
            EXPECT_EQ(m["parts"].toInt(), segments);
            EXPECT_EQ(m["partsPresent"].toInt(), segments);
        }
        EXPECT_EQ(in[0]["direction"].toString(), "in");
        EXPECT_EQ(out[0]["direction"].toString(), "out");
        const QJsonObject shownIn = Show(in[0]), shownOut = Show(out[0]);
        EXPECT_EQ(shownIn["segments"].toArray().size(), segments);
        EXPECT_EQ(shownOut["segments"].toArray().size(), segments);
        if (QString(c.kind) == "text") {
            EXPECT_TRUE(shownIn["payload"].isNull());
            continue;
        }
        // The picture as "kestrel payload decode" shows it, the same on both sides.
        const QJsonObject payload = shownIn["payload"].toObject();
        EXPECT_EQ(payload, shownOut["payload"].toObject());
        EXPECT_EQ(payload["class"].toString(), "TSMMultipartMessage")
            << shownIn["payload"].toString().toStdString();
        bool pictureFound = false;
        for (const QJsonValue &item : payload["items"].toArray()) {
            const QJsonObject o = item.toObject();
            if (!o.contains("frames"))
                continue;
            pictureFound = true;
            EXPECT_EQ(o["width"].toInt(), 72);
            EXPECT_EQ(o["height"].toInt(), 28);
            EXPECT_EQ(o["frames"].toArray().at(0).toArray(), rows);
        }
        EXPECT_TRUE(pictureFound) << QJsonDocument(payload).toJson().toStdString();
    }
}

TEST_F(CliStore, ListFiltersDeleteAndImport)
{
    // Imported as if they had just arrived: a plain text, the two halves of a concatenated one
    // (in the wrong order), a repeat, a line that is no PDU, and one longer than any PDU (refused,
    // not read into memory whole) before a last repeat.
    const QString file = dir.filePath("import.txt");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("00") + kDeliverHello + "\n\n00" + kConcat2 + "\nnot a pdu\n00" + kConcat1 +
                "\n00" + kConcat1 + "\n" + QByteArray(300000, 'A') + "\n00" + kDeliverHello + "\n");
    }
    const TRun imported = Messages({"import", file});
    EXPECT_EQ(imported.status, 1) << imported.err.toStdString(); // the bad lines
    ASSERT_EQ(imported.json.size(), 7u) << imported.out.left(2000).toStdString();
    EXPECT_EQ(imported.json[5]["line"].toInt(), 7);
    EXPECT_EQ(imported.json[5]["error"].toString(), "longer than 1024 characters");
    EXPECT_EQ(imported.json[6]["line"].toInt(), 8);
    EXPECT_TRUE(imported.json[6]["duplicate"].toBool());
    EXPECT_EQ(imported.json[0]["line"].toInt(), 1);
    EXPECT_TRUE(imported.json[0]["complete"].toBool());
    EXPECT_FALSE(imported.json[1]["complete"].toBool());
    EXPECT_EQ(imported.json[2]["line"].toInt(), 4);
    EXPECT_TRUE(imported.json[2].contains("error"));
    EXPECT_TRUE(imported.json[3]["complete"].toBool());
    EXPECT_EQ(imported.json[3]["id"], imported.json[1]["id"]);
    EXPECT_TRUE(imported.json[4]["duplicate"].toBool());

    // The same through standard input.
    QProcess fromStdin;
    fromStdin.start(KESTREL_PROGRAM, {"messages", "--store", StorePath(), "import", "-"});
    fromStdin.write(QByteArray("00") + kDeliverHello + "\n");
    fromStdin.closeWriteChannel();
    const TRun piped = Finish(fromStdin);
    ASSERT_EQ(piped.status, 0) << piped.err.toStdString();
    ASSERT_EQ(piped.json.size(), 1u);
    EXPECT_TRUE(piped.json[0]["duplicate"].toBool()); // the same segment again: nothing new

    auto ids = [](const std::vector<QJsonObject> &list) {
        std::vector<QString> texts;
        for (const auto &m : list)
            texts.push_back(m["text"].toString().left(5));
        return texts;
    };
    EXPECT_EQ(ids(List()), (std::vector<QString>{"Hello", "abcde"}));
    EXPECT_EQ(ids(List({"--limit", "1"})), (std::vector<QString>{"abcde"}));
    EXPECT_EQ(ids(List({"--search", "deliver"})), (std::vector<QString>{"Hello"}));
    EXPECT_EQ(ids(List({"--peer", "+441234567890"})), (std::vector<QString>{"Hello", "abcde"}));
    EXPECT_EQ(ids(List({"--peer", "+4917"})), (std::vector<QString>{}));
    EXPECT_EQ(ids(List({"--status", "received"})).size(), 2u);
    EXPECT_TRUE(List({"--status", "delivered"}).empty());

    const qint64 first = List().at(0)["id"].toInteger();
    const TRun deleted = Messages({"delete", QString::number(first)});
    ASSERT_EQ(deleted.status, 0) << deleted.err.toStdString();
    EXPECT_EQ(deleted.json.at(0)["deleted"].toInteger(), first);
    EXPECT_EQ(ids(List()), (std::vector<QString>{"abcde"}));
    EXPECT_EQ(Messages({"delete", QString::number(first)}).status, 1);
    EXPECT_EQ(Messages({"show", QString::number(first)}).status, 1);
}

TEST_F(CliStore, BadInputIsRefusedClearly)
{
    struct TCase {
        QStringList args;
        int status;
        const char *error; // part of standard error
    };
    const QString damaged = dir.filePath("damaged.sqlite");
    {
        QFile f(damaged);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, 'x'));
    }
    const TCase cases[] = {
        {{"messages", "--store", StorePath()}, 2, "no action"},
        {{"messages", "--store", StorePath(), "show"}, 2, "missing ID"},
        {{"messages", "--store", StorePath(), "show", "x"}, 2, "ID must be"},
        {{"messages", "--store", StorePath(), "show", "1", "2"}, 2, "unexpected argument"},
        {{"messages", "--store", StorePath(), "delete", "1", "--limit", "3"}, 2, "--limit belongs to list"},
        {{"messages", "--store", StorePath(), "list", "--status", "lost"}, 2, "--status is"},
        {{"messages", "--store", StorePath(), "list", "--limit", "0"}, 2, "--limit"},
        {{"messages", "--store", "<none>", "list"}, 2, "no store"},
        {{"messages", "--store", StorePath(), "import", dir.filePath("missing.txt")}, 1, "cannot read"},
        {{"messages", "--store", damaged, "list"}, 1, ""},
        {{"messages", "--store", "postgresql://kestrel:Secret99@127.0.0.1:1/kestrel", "list"}, 1, ""},
        {{"messages", "--store", "mysql://kestrel:Secret99@localhost/kestrel", "list"}, 1, ""},
        // Passwords in malformed URLs: masked whatever their shape.
        {{"messages", "--store", "postgresql://kestrel:Secret99/x@127.0.0.1:1/kestrel", "list"},
         1,
         "postgresql://kestrel:***@127.0.0.1:1/kestrel: a /, ? or #"},
        {{"messages", "--store", "postgresql://kestrel:Secret99?x@127.0.0.1:1/kestrel", "list"},
         1,
         "postgresql://kestrel:***@127.0.0.1:1/kestrel: a /, ? or #"},
        {{"messages", "--store", "postgresql://127.0.0.1:1/kestrel?password=Secret99", "list"},
         1,
         "?password=***"},
        {{"messages", "--store", "postgresql://kestrel:p@Secret99@127.0.0.1:1/kestrel", "list"},
         1,
         "postgresql://kestrel:***@127.0.0.1:1/kestrel"},
        {{"messages", "--store", "postgres:/kestrel:Secret99@127.0.0.1:1/kestrel", "list"},
         1,
         "a store URL starts with postgresql://"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const TRun r = Kestrel(c.args);
        EXPECT_EQ(r.status, c.status) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
        EXPECT_FALSE(r.err.isEmpty());
        EXPECT_FALSE(r.err.contains("Secret99")) << r.err.toStdString();
    }
    // The damaged file is left as it was.
    QFile f(damaged);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray(8192, 'x'));
}

TEST_F(CliStore, PrivateByDefault)
{
    // A monitor whose store is a server that cannot be reached: the password it was given is in
    // no output and not in the process list (nor the PIN); the error comes once.
    const QString url = "postgresql://kestrel:Secret99@127.0.0.1:1/kestrel";
    WriteSettings("[Modem.Files]\nGSMLog=" + dir.filePath("new-gsm.log").toStdString() +
                  "\nSMSLog=" + dir.filePath("new-sms.log").toStdString() + "\n");
    TRunningKestrel monitor(Monitor({"--store", url, "--indications", "deliver", "--pin", "97531864"}));
    ASSERT_TRUE(monitor.WaitForEvent("error"));
    ASSERT_TRUE(monitor.WaitForEvent("registration"));
    QFile cmdline(QString("/proc/%1/cmdline").arg(monitor.Pid()));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray shown = cmdline.readAll();
    EXPECT_FALSE(shown.contains("Secret99")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("postgresql://kestrel:")) << shown.toStdString();
    // Nor the SIM PIN.
    EXPECT_FALSE(shown.contains("97531864")) << shown.toStdString();
    sim.Control("deliver +4917123 Kept");
    EXPECT_FALSE(monitor.WaitForEvent("error", 3000));
    const TRun run = monitor.Stop();
    EXPECT_FALSE(run.out.contains("Secret99"));
    EXPECT_FALSE(run.err.contains("Secret99"));
    EXPECT_EQ(Events(run, "error").size(), 1u) << run.out.toStdString();
    EXPECT_FALSE(ReadText(dir.filePath("new-gsm.log")).contains("Secret99"));

    // Files the programs create are the user's alone.
    const QString store = dir.filePath("private.sqlite");
    ASSERT_EQ(Messages({"list"}, store).status, 0);
    for (const QString &path : {store, dir.filePath("new-gsm.log")}) {
        struct stat st = {};
        ASSERT_EQ(stat(path.toLocal8Bit().constData(), &st), 0) << path.toStdString();
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path.toStdString();
    }
}

} // namespace

namespace kestrel {
namespace {

// kestrel monitor and kestrel messages on a PostgreSQL server that goes away while the monitor
// runs and comes back: the messages of that time stay on the handset until it is back.
TEST_F(CliStore, PostgreSQLServerAwayAndBack)
{
    test::TPostgresServer &server = test::TPostgresServer::Shared();
    const QString url = QString::fromStdString(server.Url(server.CreateDatabase("cli"), false));
    // The password as users are told to give it; the command lines carry none.
    qputenv("PGPASSWORD", QByteArray::fromStdString(server.Password()));
    struct TBack {
        test::TPostgresServer &server;
        ~TBack()
        {
            if (!server.Running())
                server.Start();
        }
    } back{server};

    TRunningKestrel monitor(Monitor({"--store", url, "--indications", "deliver,only-indication"}));
    ASSERT_TRUE(monitor.WaitForEvent("registration"));
    sim.Control("deliver +4917123 Before");
    ASSERT_TRUE(monitor.WaitForEvent("message"));
    server.Stop();
    sim.Control("deliver +4917123 While away");
    ASSERT_TRUE(monitor.WaitForEvent("error"));
    sim.Control("deliver +4917123 Still away");
    EXPECT_FALSE(monitor.WaitForEvent("error", 3000));
    EXPECT_EQ(StoredCount(), 2);
    server.Start();
    sim.Control("deliver +4917123 After");
    int handled = 0;
    ASSERT_TRUE(monitor.WaitFor(
        [&](const QJsonObject &json) { return json["event"] == "message" && ++handled == 3; }));
    const TRun run = monitor.Stop();
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    const auto errors = Events(run, "error");
    ASSERT_EQ(errors.size(), 1u) << run.out.toStdString();
    EXPECT_FALSE(errors[0]["message"].toString().contains(QString::fromStdString(server.Password())));
    EXPECT_EQ(StoredCount(), 0);
    EXPECT_EQ(SortedTexts(url), (std::vector<QString>{"After", "Before", "Still away", "While away"}));

    // A wrong password is refused without showing it.
    qputenv("PGPASSWORD", "Wrong-Secret99");
    const TRun refused = Messages({"list"}, url);
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(refused.err.isEmpty());
    EXPECT_FALSE(refused.err.contains("Wrong-Secret99")) << refused.err.toStdString();
    qunsetenv("PGPASSWORD");
}

} // namespace
} // namespace kestrel
