package com.tvo.android.brindlex.stack.fileshare.api;

import com.tvo.android.brindlex.stack.fileshare.data.FTDSessionAcceptInfo;
import com.tvo.android.brindlex.stack.fileshare.data.FileShareDeviceSessionInfo;
import java.util.ArrayList;
import java.util.List;

// Receiver of the device's reports. This stand-in records every call as one
// line of text, in arrival order, and answers create requests with a
// configurable verdict; it can also be told to throw from every method.
public class FileShareDeviceWrapper {
    private static final FileShareDeviceWrapper INSTANCE = new FileShareDeviceWrapper();

    private final List<String> calls = new ArrayList<>();
    private volatile boolean accept;
    private volatile boolean throwing;

    public static FileShareDeviceWrapper getInstance() {
        return INSTANCE;
    }

    public void setAccept(boolean accept) {
        this.accept = accept;
    }

    public void setThrowing(boolean throwing) {
        this.throwing = throwing;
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
        acceptInfo.isAccept = accept;
        record("onCreateSessionReceived(" + sessionId + "," + totalCount + "," + totalSize + ",acceptAddress="
                + Long.toHexString(acceptInfo.acceptAddress) + ")");
    }

    public void onCancelSessionReceived(FileShareDeviceSessionInfo session, boolean byPeer) {
        record("onCancelSessionReceived(" + session + "," + byPeer + ")");
    }

    public void onCloseSessionReceived(FileShareDeviceSessionInfo session) {
        record("onCloseSessionReceived(" + session + ")");
    }

    public void onTransferItemRequestReceived(FileShareDeviceSessionInfo session, ArrayList<?> items) {
        record("onTransferItemRequestReceived(" + session + "," + items + ")");
    }

    public void onTransferItemProgressReceived(FileShareDeviceSessionInfo session, ArrayList<?> items) {
        record("onTransferItemProgressReceived(" + session + "," + items + ")");
    }

    public void onTransferItemFinishedReceived(FileShareDeviceSessionInfo session, ArrayList<?> items) {
        record("onTransferItemFinishedReceived(" + session + "," + items + ")");
    }

    public void onTransferItemErrorReceived(FileShareDeviceSessionInfo session, int reason, ArrayList<?> items) {
        record("onTransferItemErrorReceived(" + session + "," + reason + "," + items + ")");
    }
}
