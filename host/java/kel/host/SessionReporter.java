package kel.host;

import com.tvo.android.brindlex.stack.fileshare.BrindlexFrameworkCoreNativeAPI;
import com.tvo.android.brindlex.stack.fileshare.api.FileShareDeviceWrapper;
import com.tvo.android.brindlex.stack.fileshare.data.FTDSessionAcceptInfo;
import com.tvo.android.brindlex.stack.fileshare.data.FileShareDeviceSessionInfo;
import com.tvo.android.brindlex.stack.fileshare.data.FileShareDeviceTransportInfo;
import java.io.File;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.Map;
import java.util.function.Consumer;

// Receives the device's upcalls on its native threads and prints each one.
// It only decides and prints here: anything that changes the device (stop,
// cancel) is handed to the host's control thread. The one query made here,
// the asking sender's name, reads a session the device has already recorded
// and takes no lock the device holds while it asks.
//
// Each progress, finish and error report carries the items it is about: a
// finish or an error is that item's final report, and nothing is printed for
// the item after it (a late progress report is dropped) until it is offered
// again.
final class SessionReporter implements FileShareDeviceWrapper.Receiver {
    static final int BAR_WIDTH = 30;

    // What has been printed of one offered item.
    private static final class Shown {
        long bytes = -1;
        boolean ended;
    }

    private final HostOptions.AcceptPolicy policy;
    private final AcceptPrompt prompt;  // null unless asking
    private final Consumer<Runnable> control;
    private final Runnable afterFinish;
    // Guarded by this, with the printing that depends on it: per session,
    // its items by itemKey.
    private final Map<String, Map<String, Shown>> shown = new HashMap<>();

    SessionReporter(HostOptions.AcceptPolicy policy, AcceptPrompt prompt, Consumer<Runnable> control,
            Runnable afterFinish) {
        this.policy = policy;
        this.prompt = prompt;
        this.control = control;
        this.afterFinish = afterFinish;
    }

    @Override
    public void onCreateSessionReceived(String sessionId, int totalCount, long totalSize,
            FTDSessionAcceptInfo acceptInfo) {
        String what = "session " + sessionId + " from " + sender(sessionId) + ": " + totalCount + " item(s), "
                + ByteCount.text(totalSize);
        boolean accept;
        switch (policy) {
            case AUTO:
                accept = true;
                break;
            case DENY:
                accept = false;
                break;
            default:
                accept = prompt.ask("Accept " + what + "?");
        }
        acceptInfo.isAccept = accept;
        Console.line("onCreateSessionReceived " + what + ": " + (accept ? "accepted" : "refused") + " ("
                + policy.name().toLowerCase() + ")");
    }

    @Override
    public void onCancelSessionReceived(FileShareDeviceSessionInfo session, boolean byPeer) {
        Console.line("onCancelSessionReceived " + describe(session) + (byPeer ? " by the sender" : ""));
        forget(session.sessionId);
    }

    @Override
    public void onCloseSessionReceived(FileShareDeviceSessionInfo session) {
        Console.line("onCloseSessionReceived " + describe(session));
        forget(session.sessionId);
    }

    @Override
    public void onTransferItemRequestReceived(FileShareDeviceSessionInfo session, ArrayList<?> items) {
        StringBuilder text = new StringBuilder("onTransferItemRequestReceived " + describe(session) + ", "
                + items.size() + " item(s)");
        synchronized (this) {
            Map<String, Shown> ours = items(session.sessionId);
            for (FileShareDeviceTransportInfo item : items(items)) {
                // Offered (again): its reports start afresh.
                ours.put(itemKey(item), new Shown());
                text.append("\n  item \"").append(Console.shown(item.name)).append("\" (")
                        .append(Console.shown(item.type)).append(", ").append(ByteCount.text(item.length))
                        .append(") from ").append(Console.shown(item.sourceURL));
            }
            Console.line(text.toString());
        }
    }

    @Override
    public void onTransferItemProgressReceived(FileShareDeviceSessionInfo session, ArrayList<?> items) {
        synchronized (this) {
            Map<String, Shown> ours = items(session.sessionId);
            for (FileShareDeviceTransportInfo item : items(items)) {
                Shown before = ours.computeIfAbsent(itemKey(item), key -> new Shown());
                // Nothing follows an item's final report; an item that did not
                // move is not drawn again.
                if (before.ended || before.bytes == item.downloadLength) continue;
                before.bytes = item.downloadLength;
                Console.line("onTransferItemProgressReceived session " + session.sessionId + " \""
                        + Console.shown(item.name) + "\" " + bar(item.downloadLength, item.length));
            }
        }
    }

    @Override
    public void onTransferItemFinishedReceived(FileShareDeviceSessionInfo session, ArrayList<?> items) {
        StringBuilder text = new StringBuilder("onTransferItemFinishedReceived " + describe(session));
        synchronized (this) {
            Map<String, Shown> ours = items(session.sessionId);
            for (FileShareDeviceTransportInfo item : items(items)) {
                ours.computeIfAbsent(itemKey(item), key -> new Shown()).ended = true;
                String target = item.targetURL;
                // A stored file is named by its path; anything else is the
                // name the sender asked for.
                if (target == null || !new File(target).isAbsolute()) {
                    text.append("\n  item \"").append(Console.shown(item.name))
                            .append("\" finished, but no stored file was named");
                } else {
                    text.append("\n  file stored at ").append(Console.shown(target)).append(" (")
                            .append(ByteCount.text(item.downloadLength)).append(')');
                }
            }
            Console.line(text.toString());
        }
        control.accept(afterFinish);
    }

    @Override
    public void onTransferItemErrorReceived(FileShareDeviceSessionInfo session, int reason, ArrayList<?> items) {
        StringBuilder text = new StringBuilder("onTransferItemErrorReceived " + describe(session) + ", reason "
                + reason + " (" + reason(reason) + ")");
        synchronized (this) {
            Map<String, Shown> ours = items(session.sessionId);
            for (FileShareDeviceTransportInfo item : items(items)) {
                ours.computeIfAbsent(itemKey(item), key -> new Shown()).ended = true;
                text.append("\n  item \"").append(Console.shown(item.name)).append("\" failed after ")
                        .append(ByteCount.text(item.downloadLength));
                if (item.length > 0) text.append(" of ").append(ByteCount.text(item.length));
                text.append(", from ").append(Console.shown(item.sourceURL));
            }
            Console.line(text.toString());
        }
    }

    static String bar(long done, long total) {
        int percent = total > 0 ? (int) Math.min(100, Math.max(0, done * 100 / total)) : 0;
        int filled = percent * BAR_WIDTH / 100;
        StringBuilder text = new StringBuilder("[");
        for (int i = 0; i < BAR_WIDTH; i++) text.append(i < filled ? '#' : '.');
        text.append("] ");
        // Drawn for every percent of every item: plain appends, no formatter.
        if (percent < 100) text.append(' ');
        if (percent < 10) text.append(' ');
        text.append(percent).append("% ").append(ByteCount.text(done));
        if (total > 0) text.append(" of ").append(ByteCount.text(total));
        return text.toString();
    }

    static String reason(int reason) {
        switch (reason) {
            case 0: return "none";
            case 1: return "no download started";
            case 2: return "response refused or not stored";
            case 3: return "payload not stored";
            case 4: return "network disabled";
            case 5: return "receive failed";
            case 6: return "time-out";
            case 7: return "connection closed";
            case 8: return "network changed";
            default: return "streaming failure";
        }
    }

    private static String describe(FileShareDeviceSessionInfo session) {
        return "session " + session.sessionId + " from \"" + Console.shown(session.friendlyName) + "\" (status "
                + status(session.status) + ", " + session.successCount + "/" + session.totalCount + " done)";
    }

    // Upcall records carry the status as one character whose code is the
    // status number; queries carry its text.
    private static String status(String status) {
        if (status != null && status.length() == 1 && status.charAt(0) < ' ') return Integer.toString(status.charAt(0));
        return status;
    }

    private static Iterable<FileShareDeviceTransportInfo> items(ArrayList<?> items) {
        ArrayList<FileShareDeviceTransportInfo> typed = new ArrayList<>();
        for (Object item : items) {
            if (item instanceof FileShareDeviceTransportInfo) typed.add((FileShareDeviceTransportInfo) item);
        }
        return typed;
    }

    // The asking sender, as the device recorded its session just before
    // asking: its friendly name.
    private static String sender(String sessionId) {
        FileShareDeviceSessionInfo session = new FileShareDeviceSessionInfo();
        int result = BrindlexFrameworkCoreNativeAPI.getFTDSession(sessionId, session, new ArrayList<Object>());
        if (result != 0) return "an unknown sender";
        if (session.friendlyName == null || session.friendlyName.isEmpty()) return "a sender without a name";
        return "\"" + Console.shown(session.friendlyName) + "\"";
    }

    // One offered item of a session: the reports of a download carry the
    // name and source its offer gave.
    private static String itemKey(FileShareDeviceTransportInfo item) {
        return item.name + "\n" + item.sourceURL;
    }

    // Guarded by this.
    private Map<String, Shown> items(String sessionId) {
        return shown.computeIfAbsent(sessionId, id -> new HashMap<>());
    }

    private synchronized void forget(String sessionId) {
        shown.remove(sessionId);
    }
}
