package kel.host;

import com.tvo.android.brindlex.stack.fileshare.api.FileShareDeviceWrapper;
import com.tvo.android.brindlex.stack.fileshare.data.FTDSessionAcceptInfo;
import com.tvo.android.brindlex.stack.fileshare.data.FileShareDeviceSessionInfo;
import com.tvo.android.brindlex.stack.fileshare.data.FileShareDeviceTransportInfo;
import java.util.ArrayList;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.Consumer;

// Receives the device's upcalls on its native threads and prints each one.
// It only decides and prints here: anything that calls back into the device
// (stop, cancel, queries) is handed to the host's control thread.
final class SessionReporter implements FileShareDeviceWrapper.Receiver {
    static final int BAR_WIDTH = 30;

    private final HostOptions.AcceptPolicy policy;
    private final AcceptPrompt prompt;  // null unless asking
    private final Consumer<Runnable> control;
    private final Runnable afterFinish;
    // Per session: the last byte count printed for each item, and the files
    // already reported as stored.
    private final Map<String, Map<Integer, Long>> shown = new ConcurrentHashMap<>();
    private final Map<String, Set<String>> landed = new ConcurrentHashMap<>();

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
        String what = "session " + sessionId + ": " + totalCount + " item(s), " + totalSize + " bytes";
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
        Console.line("onTransferItemRequestReceived " + describe(session) + ", " + items.size() + " item(s)");
        for (FileShareDeviceTransportInfo item : items(items)) {
            Console.line("  item \"" + item.name + "\" (" + item.type + ", " + item.length + " bytes) from "
                    + item.sourceURL);
        }
    }

    @Override
    public void onTransferItemProgressReceived(FileShareDeviceSessionInfo session, ArrayList<?> items) {
        Map<Integer, Long> last = shown.computeIfAbsent(session.sessionId, id -> new ConcurrentHashMap<>());
        int index = 0;
        for (FileShareDeviceTransportInfo item : items(items)) {
            Long before = last.put(index++, item.downloadLength);
            // The device reports the whole list each time; only the items that moved are drawn.
            if (before != null && before == item.downloadLength) continue;
            Console.line("onTransferItemProgressReceived session " + session.sessionId + " \"" + item.name
                    + "\" " + bar(item.downloadLength, item.length));
        }
    }

    @Override
    public void onTransferItemFinishedReceived(FileShareDeviceSessionInfo session, ArrayList<?> items) {
        Console.line("onTransferItemFinishedReceived " + describe(session));
        Set<String> stored = landed.computeIfAbsent(session.sessionId, id -> ConcurrentHashMap.newKeySet());
        for (FileShareDeviceTransportInfo item : items(items)) {
            String target = item.targetURL;
            if (target == null || target.isEmpty() || target.indexOf('/') < 0) continue;  // not stored yet
            // The report speaks of one download through the first item, so
            // the path is printed without a name.
            if (stored.add(target)) Console.line("  file stored at " + target);
        }
        control.accept(afterFinish);
    }

    @Override
    public void onTransferItemErrorReceived(FileShareDeviceSessionInfo session, int reason, ArrayList<?> items) {
        Console.line("onTransferItemErrorReceived " + describe(session) + ", reason " + reason + " ("
                + reason(reason) + ")");
        for (FileShareDeviceTransportInfo item : items(items)) {
            Console.line("  item \"" + item.name + "\" from " + item.sourceURL);
        }
    }

    static String bar(long done, long total) {
        int percent = total > 0 ? (int) Math.min(100, Math.max(0, done * 100 / total)) : 0;
        int filled = percent * BAR_WIDTH / 100;
        StringBuilder text = new StringBuilder("[");
        for (int i = 0; i < BAR_WIDTH; i++) text.append(i < filled ? '#' : '.');
        text.append("] ").append(String.format("%3d%%", percent)).append(' ').append(done);
        if (total > 0) text.append('/').append(total);
        return text.append(" bytes").toString();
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
        return "session " + session.sessionId + " from \"" + session.friendlyName + "\" (status " + status(session.status)
                + ", " + session.successCount + "/" + session.totalCount + " done)";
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

    private void forget(String sessionId) {
        shown.remove(sessionId);
        landed.remove(sessionId);
    }
}
