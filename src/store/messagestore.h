// TMessageStore: every message the program sends or receives, kept whole, in one database: an
// SQLite file on a desktop, or a PostgreSQL server that several programs and machines share. It
// records the raw segments as they came or went, groups them into logical messages (one text or
// one payload of its kind), reassembles segmented payloads on its own (also after a restart, and
// for segments that arrive after the in-memory stack gave up on them), and keeps the delivery
// status of sent messages from their status reports.
//
// The store knows messages, not modems or windows: callers hand it decoded TSMS objects and what
// they composed, and ask it for lists. Every Record... call is one transaction: when it returns,
// the record has committed; when it raises EStoreError, nothing of it is kept.
//
// One object is used from one thread at a time (QtSql connections are per thread).
#pragma once

#include "base/datetime.h"
#include "connect/connection.h"
#include "xsms/payloadkind.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

class TSMS;
class TSMSSubmit;
class TSMSStatusReport;
class TStoreDatabase;

// A store that cannot be opened, read or written. The text names what failed and never holds a
// password.
class EStoreError : public EConnectError {
public:
    using EConnectError::EConnectError;
};

// "received", "incomplete", "pending" (composed, not all segments sent yet), "sent", "delivered",
// "failed", "queued", "uncertain" (a queued message whose send got no answer: the handset may
// have sent the segment; it is sent again only when a user asks).
enum class TStoredStatus {
    ssReceived,
    ssIncomplete,
    ssPending,
    ssSent,
    ssDelivered,
    ssFailed,
    ssQueued,
    ssUncertain
};

const char *StoredStatusName(TStoredStatus status);
std::optional<TStoredStatus> StoredStatusFromName(const std::string &name);

struct TStoredSegment {
    int64_t Id = 0;
    int Sequence = 0; // 1-based place in its message (0 when unknown)
    std::string PDU;  // upper-case hex as the handset gave or took it, service-centre field first;
                      // for a text-mode record the record as it came
    bool TextMode = false;
    int MR = -1;           // TP-MR of a sent segment (-1: none yet)
    int StorageIndex = -1; // -1: routed by the network, or sent
    TStoredStatus Status =
        TStoredStatus::ssReceived; // per segment: received, pending, sent, delivered, failed
    int ReportStatus = -1;         // TP-ST of the last status report matched to it
    TDateTime Time = 0;            // arrival, or sending (UTC)
};

struct TStoredMessage {
    int64_t Id = 0;
    bool Outgoing = false;
    std::string Peer;   // the other party as `pdu decode` prints it ("+4917..." or the sender's text)
    TDateTime Time = 0; // first segment's arrival or the composing time (UTC)
    TPayloadKind Kind = TPayloadKind::pkText;
    std::string Text; // UTF-8: the text, or the text a payload carries, or ""
    int Parts = 1;    // segments announced
    int PartsPresent = 1;
    TStoredStatus Status = TStoredStatus::ssReceived;
    bool Read = false; // received messages the user has seen
    std::string Modem; // label of the modem that sent or received it ("" when not known)
    std::string Error; // last error text of a failed send
    int Attempts = 0;  // queued messages: the claims taken of it so far
    // Queued messages: when the claim's lease ends (ms since 1970, the store's clock); while it
    // lasts, a gateway is sending the message.
    int64_t LeaseUntilMs = 0;
    // Reassembled payload: for text the user data after the header; for ported payloads the
    // octets for the destination port's decoder; for EMS the joined header elements.
    std::string Payload;
    int DestPort = -1;                    // application port of a ported payload
    std::vector<TStoredSegment> Segments; // filled by Message(), not by List()
};

struct TMessageFilter {
    std::string Peer;   // compared after normalising the international form
    std::string Search; // words for the full-text index
    std::optional<TStoredStatus> Status;
    std::optional<bool> Outgoing; // only sent (true) or only received (false) messages
    int Limit = 0;                // 0: all; otherwise the latest Limit, still returned oldest first
    int64_t BeforeId = 0;         // paging: only messages older than this one
};

struct TConversation {
    std::string Peer;
    int64_t LastId = 0;
    TDateTime LastTime = 0;
    std::string LastText;
    TPayloadKind LastKind = TPayloadKind::pkText;
    int Unread = 0;
    int Count = 0;
};

// What Record... reports back.
struct TRecordResult {
    int64_t MessageId = 0;
    bool Complete = false;  // the logical message has all its segments now
    bool Duplicate = false; // an identical segment was already stored; nothing new was recorded
};

// An outgoing message: the composed segments (not sent yet) and what they carry.
// What a queued message asks for beyond its content: a URL to call with its delivery reports
// (the compatibility route's dlr-url; "" for none) and the report kinds it wants (dlr-mask bits:
// 1 delivered, 2 not delivered, 8 accepted by the service centre, 16 refused by it).
struct TDeliveryCallback {
    std::string Url;
    int Mask = 0;
};

struct TOutgoing {
    std::string Peer;
    TPayloadKind Kind = TPayloadKind::pkText;
    std::string Text;    // UTF-8
    std::string Payload; // what was composed, for kinds other than text (free form, kept for show)
    int DestPort = -1;   // application port the payload is for (-1: none), as TStoredMessage has it
    std::vector<const TSMSSubmit *> Segments; // in sending order; their PDUs are stored as composed
    std::string Modem;
    bool Queued = false;        // true: status queued (the gateway sends it), else pending
    TDeliveryCallback Callback; // queued messages only
};

struct TStoreSettings {
    double LateJoinDays = 3.0;    // a segment still joins its incomplete message this long after its first
    double ReportMatchDays = 7.0; // a status report matches sent segments this young
    // A report that came before its segment was recorded as sent (the network can deliver it
    // during the pause after the send) is applied when the segment's reference is recorded, if it
    // arrived at most this long before.
    double EarlyReportMinutes = 5.0;
    // Each commit waits until the disk has it, so that a record survives a power cut (the handset's
    // copy is deleted right after). False: a record survives a crash of the program but not of the
    // machine; much faster where the disk takes long to flush.
    bool Synchronous = true;
    // The schema version to bring the store to (0: the newest). An older one only for tests of
    // the migrations, and for a store that must stay readable by an older program.
    int SchemaVersion = 0;
};

// A message that cannot be deleted now: a gateway is sending it.
class EStoreBusy : public EStoreError {
public:
    using EStoreError::EStoreError;
};

// A token of the HTTP API: the store keeps its SHA-256 (hex), never the token itself.
struct TApiToken {
    std::string Name;
    std::string Scope; // "read", "send" or "admin"
    std::string Hash;
    int64_t CreatedMs = 0; // milliseconds since 1970 (UTC)
};

// A gateway's modem as the gateway last wrote it into the store.
struct TModemState {
    std::string Label;
    std::string Host; // the machine of the gateway
    std::string Device;
    std::string Equipment;
    bool Up = false;           // open and answering
    int Registration = 0;      // +CREG status (1 home, 5 roaming, ...)
    int64_t LastContactMs = 0; // its last answer, milliseconds since 1970 (0: none yet)
    int64_t UpdatedMs = 0;     // when the gateway wrote this (set by RecordModemState)
};

// How many messages a modem has in a direction and status ("" for messages of no modem).
struct TMessageCount {
    std::string Modem;
    bool Outgoing = false;
    TStoredStatus Status = TStoredStatus::ssReceived;
    int64_t Count = 0;
};

// The queue at a glance: messages waiting (by the modem they must go through, "" for any) and
// when the oldest of them was queued.
struct TQueueSummary {
    std::vector<std::pair<std::string, int64_t>> ByVia;
    int64_t Total = 0;
    TDateTime Oldest = 0; // 0: the queue is empty
};

// A message for the queue, with the only modem label that may send it ("" for any).
struct TQueueEntry {
    TOutgoing Message;
    std::string Via;
};

// A request to queue messages as one unit (all or none), with the idempotency key it came with.
struct TEnqueueRequest {
    std::vector<TQueueEntry> Entries;
    // With a Key (non-empty), the answer that Answer builds from the new ids is kept with Digest:
    // a later request with the same Key queues nothing and gets the kept answer (Replayed), or
    // Conflict when its Digest differs.
    std::string Key;
    std::string Digest;
    std::function<std::string(const std::vector<int64_t> &)> Answer;

    // What EnqueueGroup made of it.
    std::string Result;    // the answer built for these entries, or the one kept for the key
    bool Replayed = false; // the key was known with the same digest: nothing was queued
    bool Conflict = false; // the key was known with another digest: nothing was queued
    std::string Error;     // the store failed this request: nothing of it was queued
};

// A contact of the address book: a name and its numbers.
struct TContactNumber {
    std::string Number; // as given ("+49 171 1234567", "0171...")
    std::string Label;  // the vCard TEL type in lower case ("cell", "home", "work"), or ""
    std::string Key;    // ContactNumberKey when it was saved; filled by the store
};

struct TContact {
    int64_t Id = 0;
    std::string Name; // UTF-8
    std::vector<TContactNumber> Numbers;
};

// The key under which the written forms of one number meet: its international digits without "+"
// (InternationalDigits under the numbering plan of CountryCode, e.g. "49"; "" for none, then only
// numbers written internationally are changed), else NormalisedAddress's form (short codes as
// they are, alphanumeric senders in lower case).
std::string ContactNumberKey(const std::string &Number, const std::string &CountryCode);

// One entry of the store's event log: a change of a message that other programs learn of. Types:
// "received" (a received message is whole), "sent" (its last segment was accepted),
// "delivered" (every segment reported delivered), "failed", "uncertain" (a send got no answer),
// "cancelled" (a queued message taken out of the queue). Each is written in the transaction of
// the change it reports: a change that commits has its event, one that fails has none. Ids grow
// in the order of the commits, on either back end.
struct TStoredEvent {
    int64_t Id = 0;
    int64_t TimeMs = 0; // milliseconds since 1970 (UTC)
    std::string Type;
    int64_t MessageId = 0; // the message may have been deleted since
    std::string Modem;     // "" when no modem is known
    // A JSON object: "direction" ("in"/"out"), "peer", "kind", "parts", "status", and "error" for
    // failed and uncertain sends. Never the message's text: the log may be shown and kept where
    // texts must not be.
    std::string Data;
};

// The event types, in the order of a message's life.
const std::vector<std::string> &StoredEventTypes();

// A delivery of an event to a webhook, or of a delivery report to a message's callback URL,
// kept in the store until the receiver took it: at least once, in order per message and
// receiver, retried until it is given up.
struct TWebhookDelivery {
    int64_t Id = 0;
    std::string Webhook; // the receiver's name: a webhook's URL, or "dlr-url" for callbacks
    std::string Url;     // a callback: the URL to call; "" for a webhook (its own URL)
    TStoredEvent Event;
    std::string Text;   // a received message's text, read when claimed ("" for other types)
    std::string Status; // pending, delivered, failed (given up)
    int Attempts = 0;
    std::string LastError;
    int64_t CreatedMs = 0;
    int64_t DueMs = 0;
    int64_t DeliveredMs = 0;
};

// Which events go to a receiver: nullopt for none, else the URL to call ("" for the receiver's
// own). Callback is what the event's message asks for (empty for messages that ask nothing).
using TDeliveryFilter =
    std::function<std::optional<std::string>(const TStoredEvent &Event, const TDeliveryCallback &Callback)>;

// The deliveries of one receiver in one status.
struct TWebhookCount {
    std::string Webhook;
    std::string Status;
    int64_t Count = 0;
};

class TMessageStore {
public:
    // Opens the store named by Location, creating and migrating it as needed: a file path
    // (SQLite; created 0600, WAL journal) or "postgresql://user[:password]@host[:port]/database"
    // (password also from PGPASSWORD or ~/.pgpass). Raises EStoreError for a damaged or foreign
    // file, a store of a newer schema version, a bad URL, a refused login or an unreachable server.
    static std::unique_ptr<TMessageStore> Open(const std::string &Location,
                                               const TStoreSettings &Settings = {});
    virtual ~TMessageStore();

    // Another connection to the same store, for another thread (a connection serves the thread
    // that opened it). Raises EStoreError.
    std::unique_ptr<TMessageStore> OpenAnother() const;

    // The current schema version this program writes.
    static int SchemaVersion();
    // The location as given, with any password replaced by "***".
    const std::string &DisplayName() const;

    // A received SMS-DELIVER, SMS-STATUS-REPORT or other TPDU: the segment is stored and joined
    // to its logical message (a new one, or the incomplete one of the same sender, reference,
    // protocol and segment count within LateJoinDays). Raw is the line as the handset gave it
    // (PDU hex or the text-mode record); SMS the decoded object (may be null for a record that
    // did not decode: it is kept as a segment of kind data). A status report is matched to the
    // sent segment it reports on and updates its message's status.
    TRecordResult RecordReceived(const std::string &Raw, bool TextMode, const TSMS *SMS, TDateTime Arrival,
                                 int StorageIndex, const std::string &Modem = {});

    // A composed outgoing message; returns its id. Its segments then go through SegmentSent or
    // MessageFailed.
    int64_t RecordOutgoing(const TOutgoing &Message, TDateTime Time);
    // Segment Sequence (1-based) of message Id went out with reference MR (-1 when the handset
    // gave none); the message becomes sent with its last segment (an uncertain one goes back to
    // the queue for the rest). A status report on that reference and recipient that matched
    // nothing and arrived within EarlyReportMinutes before Time is applied to the segment. False
    // when there is no such segment (the message was deleted): nothing is recorded.
    bool SegmentSent(int64_t Id, int Sequence, int MR, TDateTime Time);
    void MessageFailed(int64_t Id, const std::string &Error);

    std::vector<TStoredMessage> List(const TMessageFilter &Filter) const;
    std::optional<TStoredMessage> Message(int64_t Id) const;
    std::vector<TConversation> Conversations() const;
    void MarkRead(const std::string &Peer);
    // Removes message Id; false when there is none. A queued message that a gateway is sending
    // (its claim's lease is live) is not removed: EStoreBusy says which modem sends it. Removing
    // a queued message that nobody holds cancels it.
    bool Delete(int64_t Id);
    // Calls Each for every message that matches Filter, oldest first, a page at a time: the
    // whole table never needs to fit in memory. Filter.Limit and BeforeId are not used.
    void ForEach(const TMessageFilter &Filter, const std::function<void(const TStoredMessage &)> &Each) const;
    // Whether another program (a gateway, kestrel send or monitor) committed to the store since
    // the last call; the first call only takes note. A cheap query on SQLite (the file's data
    // version); on PostgreSQL no query at all: the other programs' commits notify this
    // connection (LISTEN/NOTIFY), which the event loop takes in.
    bool ChangedElsewhere();

    // Raw PDUs of the segments of incomplete received payloads whose first segment arrived after
    // Since, oldest first, for filling the reassembly stack at start. Each is a PDU with the
    // service-centre field first (TextMode false), also where the handset gave a text-mode record:
    // CreateSMSFromPDU(nullptr, PDU, true) reads it.
    std::vector<TStoredSegment> IncompleteSegments(TDateTime Since) const;

    // The send queue. A queued message (status queued) waits for a gateway; Via, when given,
    // names the only modem label that may send it. A gateway claims one with a lease: the claim
    // is atomic across every program and machine sharing the store (PostgreSQL: the row is
    // locked with SKIP LOCKED; SQLite: the claim is one write transaction), so no two claimants
    // ever hold the same message. A claim whose lease runs out goes back to the queue by itself.
    // The claimant sends the segments still pending (SegmentSent records each as it goes; the
    // message becomes sent with its last) and renews its lease before each. Lease and due times
    // are the database server's clock on PostgreSQL (machines whose clocks disagree share one
    // clock), the one machine's on SQLite.
    int64_t Enqueue(const TOutgoing &Message, TDateTime Time, const std::string &Via = {});
    // The oldest queued message that is due, not under a live lease and meant for Modem (or any
    // modem), claimed for Claimant until LeaseMs from now and recorded as going through Modem;
    // with its segments. The claim counts as an attempt (Attempts of the result): a send that
    // never ends in a result (its process crashed, its modem was lost) is counted too.
    // std::nullopt when there is none.
    std::optional<TStoredMessage> ClaimQueued(const std::string &Claimant, const std::string &Modem,
                                              int LeaseMs);
    // Extends the lease of Claimant's claim on message Id; false when the claim is no longer
    // Claimant's (it ran out and another took it, or the message is no longer queued).
    bool RenewLease(int64_t Id, const std::string &Claimant, int LeaseMs);
    // Gives claims back to the queue at once, as they are (no attempt counted): one message, or
    // every message of Claimant (Id 0). Returns how many.
    int ReleaseClaims(const std::string &Claimant, int64_t Id = 0);
    // PostgreSQL: Wake runs (from the event loop) whenever another program queues a message or
    // gives claimed ones back, so that a gateway need not wait for its next look at the queue.
    // False on SQLite, which has no notifications.
    bool WakeOnQueued(std::function<void()> Wake);
    // A send of Claimant's claim failed with Error: the claim is given back and the message is
    // due again DelayMs from now. The error text is kept. False when the claim is not Claimant's.
    bool RetryQueued(int64_t Id, const std::string &Claimant, const std::string &Error, int64_t DelayMs);
    // Claimant gives up message Id: it is failed with Error, its pending segments too. False
    // when the claim is not Claimant's.
    bool FailQueued(int64_t Id, const std::string &Claimant, const std::string &Error);
    // The handset did not answer the send of a segment of Claimant's claim: it may have sent it.
    // The message becomes uncertain with Error and is not claimed again until Requeue. False
    // when the claim is not Claimant's.
    bool MarkUncertain(int64_t Id, const std::string &Claimant, const std::string &Error);
    // A user asks for an uncertain or failed outgoing message to be sent again: it is queued,
    // due now, with its attempts counted afresh (failed segments are pending again). False when
    // message Id is neither.
    bool Requeue(int64_t Id);
    // How often message Id was claimed so far (0 for an unknown id).
    int QueueAttempts(int64_t Id) const;

    // Queues the entries of every request in one transaction and one flush, in order; each
    // request is a unit of its own: one whose key is taken, or that the store refuses, leaves the
    // others queued (a request the group transaction failed on is tried again on its own; one
    // whose fate the failed commit left unknown is tried again only when its key makes a repeat
    // harmless). Keys are kept at least KeepDays. When it returns, what it reports queued has
    // committed.
    void EnqueueGroup(std::vector<TEnqueueRequest *> &Requests, TDateTime Time, double KeepDays = 1.0);

    // Takes a queued message out of the queue (it is deleted), unless a gateway holds a live claim
    // on it: it is being sent.
    enum class TCancelOutcome { coCancelled, coNotFound, coSending, coNotQueued };
    TCancelOutcome CancelQueued(int64_t Id);

    // The state of a gateway's modem, written every few seconds by its gateway.
    void RecordModemState(const TModemState &State);
    std::vector<TModemState> ModemStates() const;
    // Messages counted by modem, direction and status (only those of SinceMs, ms since 1970, or
    // later: their first segment's arrival or their composing); the queue's length and age.
    std::vector<TMessageCount> MessageCounts(int64_t SinceMs = 0) const;
    TQueueSummary QueueSummary() const;

    // The address book. SaveContact keeps Contact with the keys of its numbers under CountryCode
    // (see ContactNumberKey): a new contact (Id 0) of the same name as a kept one that shares a
    // number key with it is merged into that one (the numbers it lacks are added), so that a card
    // imported twice stays one contact; with an Id the kept contact is replaced. Returns the id.
    // Raises EStoreError for a contact without a name or without a number, or an Id not kept.
    int64_t SaveContact(const TContact &Contact, const std::string &CountryCode);
    // Every contact with its numbers, by name.
    std::vector<TContact> Contacts() const;
    // The contact that has Number (compared by its key under CountryCode); the first by name
    // when several have it.
    std::optional<TContact> ContactOfNumber(const std::string &Number, const std::string &CountryCode) const;
    bool DeleteContact(int64_t Id);

    // The event log, oldest first: at most Limit events whose id is above AfterId.
    std::vector<TStoredEvent> EventsAfter(int64_t AfterId, int Limit) const;
    // The id of the newest event (0: none yet): one cheap query, for a reader that polls.
    int64_t LatestEventId() const;
    // PostgreSQL: Wake runs (from the event loop) whenever another program commits an event, so
    // that a reader need not poll. Several readers may subscribe. False on SQLite, which has no
    // notifications: poll LatestEventId there.
    bool WakeOnEvents(std::function<void()> Wake);

    // Webhooks. Each receiver has a cursor in the event log; QueueDeliveries moves it on over at
    // most Limit events, queueing a delivery of each that Filter takes, in one transaction (the
    // receivers' cursors are shared by every node, so each event is queued once). A receiver
    // seen for the first time starts at the newest event: it gets what happens from then on.
    // Returns the cursor: the id of the last event looked at.
    int64_t QueueDeliveries(const std::string &Webhook, const TDeliveryFilter &Filter, int Limit = 500);
    // At most Limit pending deliveries to Webhooks that are due, under no live lease, and whose
    // message has no earlier delivery to the same receiver still pending (in order per message),
    // oldest event first; claimed for Claimant until LeaseMs from now, each claim counted as an
    // attempt. The same lease mechanism as the send queue: no two claimants hold one delivery
    // while its lease holds, and a claimant that dies leaves it to another after the lease.
    std::vector<TWebhookDelivery> ClaimDeliveries(const std::vector<std::string> &Webhooks,
                                                  const std::string &Claimant, int LeaseMs, int Limit);
    // The receiver took delivery Id. False when the claim is not Claimant's any more.
    bool DeliveryDone(int64_t Id, const std::string &Claimant);
    // An attempt failed with Error: due again RetryMs from now, or given up (failed) once it was
    // queued GiveUpMs ago. False when the claim is not Claimant's any more.
    bool DeliveryFailed(int64_t Id, const std::string &Claimant, const std::string &Error, int64_t RetryMs,
                        int64_t GiveUpMs);
    // Deliveries of Status ("" for pending and failed), oldest first, at most Limit.
    std::vector<TWebhookDelivery> Deliveries(const std::string &Status, int Limit) const;
    // Delivery Id (0: every given-up one) is pending again, due now, with a fresh period before it
    // is given up. Returns how many.
    int RetryDeliveries(int64_t Id);
    // Deliveries counted by receiver and status.
    std::vector<TWebhookCount> DeliveryCounts() const;
    // Removes deliveries done before BeforeMs. Returns how many.
    int PruneDeliveries(int64_t BeforeMs);

    // Tokens of the HTTP API. AddToken is false when the name is taken.
    bool AddToken(const TApiToken &Token);
    std::vector<TApiToken> Tokens() const;
    bool RevokeToken(const std::string &Name);

private:
    TMessageStore();
    TStoreDatabase &database() const;
    // The rows of an outgoing message, within a transaction the caller runs.
    int64_t insertOutgoing(const TOutgoing &Message, TDateTime Time);
    // A queued message's rows, within a transaction the caller runs.
    int64_t insertQueued(const TOutgoing &Message, TDateTime Time, const std::string &Via);
    // Removes message Id unless a gateway holds a live claim on it (Sender: the modem it goes
    // through); with OnlyQueued only a queued message.
    TCancelOutcome removeUnlessSending(int64_t Id, bool OnlyQueued, std::string &Sender);
    // One request of EnqueueGroup, within a transaction the caller runs.
    void enqueueRequest(TEnqueueRequest &Request, TDateTime Time, int64_t NowMs);
    struct TImpl;
    std::unique_ptr<TImpl> d;
};

} // namespace kestrel
