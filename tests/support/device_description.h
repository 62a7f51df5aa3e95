// A device description of the kind the device reads back: namespaces with
// both quote styles, an escaped entity, an embedded device and non-ASCII names
// and values. Shared by the XML parser's tests and its benchmark.
#ifndef KEL_TESTS_SUPPORT_DEVICE_DESCRIPTION_H
#define KEL_TESTS_SUPPORT_DEVICE_DESCRIPTION_H

namespace kel_test {

inline constexpr char kDeviceDescription[] = R"(<?xml version="1.0" encoding="utf-8"?>
<!-- FileTransferServer device, rewritten by the device itself -->
<root xmlns="urn:schemas-upnp-org:device-1-0" xmlns:dlna='urn:schemas-dlna-org:device-1-0'>
  <specVersion>
    <major>1</major>
    <minor>0</minor>
  </specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:FileTransferServer:1</deviceType>
    <friendlyName>Téléphone de Zoë</friendlyName>
    <manufacturer>Kel &amp; Co</manufacturer>
    <UDN>uuid:2fac1234-31f8-11b4-a222-08002b34c003</UDN>
    <X_MaxAge>1800</X_MaxAge>
    <dlna:X_DLNADOC xmlns:dlna="urn:schemas-dlna-org:device-1-0">DMS-1.50</dlna:X_DLNADOC>
    <iconList>
      <icon>
        <mimetype>image/png</mimetype>
        <width>48</width>
        <height>48</height>
        <url>/icons/phone.png</url>
      </icon>
    </iconList>
    <serviceList>
      <service>
        <serviceType>urn:schemas-upnp-org:service:FileTransport:1</serviceType>
        <serviceId>urn:upnp-org:serviceId:FileTransport</serviceId>
        <SCPDURL>/FileTransport/scpd.xml</SCPDURL>
        <controlURL>/FileTransport/control</controlURL>
        <eventSubURL>/FileTransport/event</eventSubURL>
      </service>
    </serviceList>
    <deviceList>
      <device>
        <deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>
        <UDN>uuid:embedded</UDN>
      </device>
    </deviceList>
    <données clé='é"t"é' sort = "ü">Größe</données>
  </device>
</root>
)";

}  // namespace kel_test

#endif
