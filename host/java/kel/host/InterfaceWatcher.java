package kel.host;

import com.tvo.android.brindlex.stack.fileshare.BrindlexFrameworkCoreNativeAPI;
import java.net.Inet4Address;
import java.net.InterfaceAddress;
import java.net.NetworkInterface;
import java.net.SocketException;
import java.util.Collections;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;

// Tells the device of this machine's IPv4 interfaces as the platform reports
// them, the way the application does on the phone: each poll compares what is
// up now with what was reported, and reports the difference. An address that
// changed is reported as the interface removed, then added again. Runs on the
// host's control thread only.
final class InterfaceWatcher {
    private static final class Address {
        final String ip;
        final String netmask;

        Address(String ip, String netmask) {
            this.ip = ip;
            this.netmask = netmask;
        }

        @Override
        public boolean equals(Object other) {
            return other instanceof Address && ((Address) other).ip.equals(ip)
                    && ((Address) other).netmask.equals(netmask);
        }

        @Override
        public int hashCode() {
            return Objects.hash(ip, netmask);
        }

        @Override
        public String toString() {
            return ip + "/" + netmask;
        }
    }

    private final Set<String> wanted;  // empty: all but loopback
    private final Map<String, Address> reported = new LinkedHashMap<>();
    private final Set<String> missingWarned = new HashSet<>();

    InterfaceWatcher(List<String> wanted) {
        this.wanted = new HashSet<>(wanted);
    }

    void poll() {
        Map<String, Address> now = scan();
        for (String name : new java.util.ArrayList<>(reported.keySet())) {
            Address before = reported.get(name);
            Address after = now.get(name);
            if (!before.equals(after)) {
                int result = BrindlexFrameworkCoreNativeAPI.notifyNICRemoved(name);
                Console.line("interface " + name + " " + before + " removed (" + result + ")");
                reported.remove(name);
            }
        }
        for (Map.Entry<String, Address> entry : now.entrySet()) {
            String name = entry.getKey();
            if (reported.containsKey(name)) continue;
            Address address = entry.getValue();
            int result = BrindlexFrameworkCoreNativeAPI.notifyNICAdded(name, address.ip, address.netmask);
            Console.line("interface " + name + " " + address + " added (" + result + ")");
            if (result == 0) reported.put(name, address);
            missingWarned.remove(name);
        }
        for (String name : wanted) {
            if (!now.containsKey(name) && missingWarned.add(name)) {
                Console.line("interface " + name + " is not up with an IPv4 address; waiting for it");
            }
        }
    }

    private Map<String, Address> scan() {
        Map<String, Address> found = new LinkedHashMap<>();
        List<NetworkInterface> all;
        try {
            all = Collections.list(NetworkInterface.getNetworkInterfaces());
        } catch (SocketException | NullPointerException e) {
            // Nothing can be listed now: keep what was reported until the next poll.
            return new LinkedHashMap<>(reported);
        }
        for (NetworkInterface nic : all) {
            try {
                if (!nic.isUp()) continue;
                if (wanted.isEmpty() ? nic.isLoopback() : !wanted.contains(nic.getName())) continue;
                for (InterfaceAddress address : nic.getInterfaceAddresses()) {
                    if (address.getAddress() instanceof Inet4Address) {
                        found.put(nic.getName(), new Address(address.getAddress().getHostAddress(),
                                netmask(address.getNetworkPrefixLength())));
                        break;
                    }
                }
            } catch (SocketException e) {
                // Gone while it was read: left out of this poll.
            }
        }
        return found;
    }

    static String netmask(int prefixLength) {
        int bits = prefixLength <= 0 ? 0 : prefixLength >= 32 ? -1 : -1 << (32 - prefixLength);
        return ((bits >>> 24) & 0xff) + "." + ((bits >>> 16) & 0xff) + "." + ((bits >>> 8) & 0xff) + "."
                + (bits & 0xff);
    }
}
