#!/usr/bin/python3
"""Exposes a KeePassXC database's root group as its Secret Service collection.

usage: keepassxc_database.py exported.xml exposed.xml

The XML is keepassxc-cli's export of a new database; the root group's UUID goes into the
database's custom data under the key KeePassXC reads (FDO_SECRETS_EXPOSED_GROUP, written
as "{uuid}"), which keepassxc-cli cannot set. Import the result with keepassxc-cli import.
"""
import base64
import sys
import uuid
import xml.etree.ElementTree as ET

exported, exposed = sys.argv[1], sys.argv[2]
tree = ET.parse(exported)
root = tree.getroot()
group = root.find("Root/Group")
group_id = uuid.UUID(bytes=base64.b64decode(group.find("UUID").text))

meta = root.find("Meta")
custom = meta.find("CustomData")
if custom is None:
    custom = ET.SubElement(meta, "CustomData")
item = ET.SubElement(custom, "Item")
ET.SubElement(item, "Key").text = "FDO_SECRETS_EXPOSED_GROUP"
ET.SubElement(item, "Value").text = "{%s}" % group_id
tree.write(exposed, encoding="UTF-8", xml_declaration=True)
