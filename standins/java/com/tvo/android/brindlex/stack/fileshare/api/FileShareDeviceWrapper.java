package com.tvo.android.brindlex.stack.fileshare.api;

import com.tvo.android.brindlex.stack.fileshare.data.FTDSessionAcceptInfo;
import com.tvo.android.brindlex.stack.fileshare.data.FileShareDeviceSessionInfo;
import java.util.ArrayList;
import java.util.List;

// Receiver of the device's reports. This stand-in records every call as one
// line of text, in arrival order, and answers create requests with a
// configurable verdict; it can also be told to throw from every method.
// A program that hosts the device instead installs a Receiver: every call then
// goes to it alone (nothing is recorded), on the native thread that made it.
public class FileShareDeviceWrapper {
    public interface Receiver {
        // Answers through acceptInfo.isAccept before it returns.
        void onCreateSessionReceived(String sessionId, int totalCount, long totalSize,
                FTDSessionAcceptInfo acceptInfo);
        void onCancelSessionReceived(FileShareDeviceSessionInfo session, boolean byPeer);
        void onCloseSessionReceived(FileShareDeviceSessionInfo session);
        void onTransferItemRequestReceived(FileShareDeviceSessionInfo session, ArrayList<?> items);
        void onTransferItemProgressReceived(FileShareDeviceSessionInfo session, ArrayList<?> items);
        void onTransferItemFinishedReceived(FileShareDeviceSessionInfo session, ArrayList<?> items);
        void onTransferItemErrorReceived(FileShareDeviceSessionInfo session, int reason, ArrayList<?> items);
    }

    private static final FileShareDeviceWrapper INSTANCE = new FileShareDeviceWrapper();

    private final List<String> calls = new ArrayList<>();
    private volatile boolean accept;
    private volatile boolean throwing;
    private volatile Receiver receiver;

    public static FileShareDeviceWrapper getInstance() {
        return INSTANCE;
    }

    public void setAccept(boolean accept) {
        this.accept = accept;
    }

    public void setThrowing(boolean throwing) {
        this.throwing = throwing;
    }

    // Null goes back to recording.
    public void setReceiver(Receiver receiver) {
        this.receiver = receiver;
    }

    public synchronized String[] takeCalls() {
        String[] taken = calls.toArray(new String[0]);
        calls.clear();
        return taken;
    }

    private synchronized void record(String call) {
        calls.add(call);
        if (throwing) {
            throw new IllegalStateException("told to throw from " + call);
        }
    }

    public void onCreateSessionReceived(String sessionId, int totalCount, long totalSize,
            FTDSessionAcceptInfo acceptInfo) {
        Receiver r = receiver;
        if (r != null) {
            r.onCreateSessionReceived(sessionId, totalCount, totalSize, acceptInfo);
            return;
        }
        acceptInfo.isAccept = accept;
        record("onCreateSessionReceived(" + sessionId + "," + totalCount + "," + totalSize + ",acceptAddress="
                + Long.toHexString(acceptInfo.acceptAddress) + ")");
    }

    public void onCancelSessionReceived(FileShareDeviceSessionInfo session, boolean byPeer) {
        Receiver r = receiver;
        if (r != null) {
            r.onCancelSessionReceived(session, byPeer);
            return;
        }
        record("onCancelSessionReceived(" + session + "," + byPeer + ")");
    }

    public void onCloseSessionReceived(FileShareDeviceSessionInfo session) {
        Receiver r = receiver;
        if (r != null) {
            r.onCloseSessionReceived(session);
            return;
        }
        record("onCloseSessionReceived(" + session + ")");
    }

    public void onTransferItemRequestReceived(FileShareDeviceSessionInfo session, ArrayList<?> items) {
        Receiver r = receiver;
        if (r != null) {
            r.onTransferItemRequestReceived(session, items);
            return;
        }
        record("onTransferItemRequestReceived(" + session + "," + items + ")");
    }

    public void onTransferItemProgressReceived(FileShareDeviceSessionInfo session, ArrayList<?> items) {
        Receiver r = receiver;
        if (r != null) {
            r.onTransferItemProgressReceived(session, items);
            return;
        }
        record("onTransferItemProgressReceived(" + session + "," + items + ")");
    }

    public void onTransferItemFinishedReceived(FileShareDeviceSessionInfo session, ArrayList<?> items) {
        Receiver r = receiver;
        if (r != null) {
            r.onTransferItemFinishedReceived(session, items);
            return;
        }
        record("onTransferItemFinishedReceived(" + session + "," + items + ")");
    }

    public void onTransferItemErrorReceived(FileShareDeviceSessionInfo session, int reason, ArrayList<?> items) {
        Receiver r = receiver;
        if (r != null) {
            r.onTransferItemErrorReceived(session, reason, items);
            return;
        }
        record("onTransferItemErrorReceived(" + session + "," + reason + "," + items + ")");
    }
}
