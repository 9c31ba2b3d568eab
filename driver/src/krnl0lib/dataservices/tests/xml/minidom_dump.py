#!/usr/bin/env python3
"""Prints an XML file's tree as the driver's XML functions walk it, read by
python's xml.dom.minidom (the values) and by expat, the parser under it (the
byte offsets that the driver uses as ids).

One line per node, in the driver's walk order: an element, its attributes,
its children, then its content (the first text child's value, or empty).
Text that is only white space is no node; the driver trims a text of space,
tab, line feed and form feed at both ends.
"""
import re
import sys
import xml.dom.minidom
import xml.parsers.expat

SKIP = b"\t\n\r "
TRIM = " \t\n\f"
NAME = re.compile(rb"[A-Za-z0-9_.:-]+")
ATTRIBUTE = re.compile(rb"\s+([A-Za-z0-9_.:-]*)\s*=\s*(\"[^\"]*\"|'[^']*')")


def escape(value):
    out = []
    for b in value.encode("utf-8"):
        c = chr(b)
        if c == "\\":
            out.append("\\\\")
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif c == "\r":
            out.append("\\r")
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\x%02X" % b)
    return "".join(out)


def offsets(data):
    """Document order of elements (offset of the name), texts (first byte
    that is not white space) and CDATA sections (first content byte)."""
    events = []
    state = {"run": None, "cdata": False}
    parser = xml.parsers.expat.ParserCreate()

    def end_run():
        start = state["run"]
        state["run"] = None
        if start is None:
            return
        i = start
        while i < len(data) and data[i] in SKIP:
            i += 1
        if i < len(data) and data[i] != ord("<"):
            events.append(("T", i))

    def start_element(name, attributes):
        end_run()
        events.append(("E", parser.CurrentByteIndex + 1))

    def end_element(name):
        end_run()

    def character_data(text):
        if state["cdata"]:
            return
        if state["run"] is None:
            state["run"] = parser.CurrentByteIndex

    def start_cdata():
        end_run()
        state["cdata"] = True
        events.append(("C", parser.CurrentByteIndex + len("<![CDATA[")))

    def end_cdata():
        state["cdata"] = False

    def other(*args):
        end_run()

    parser.StartElementHandler = start_element
    parser.EndElementHandler = end_element
    parser.CharacterDataHandler = character_data
    parser.StartCdataSectionHandler = start_cdata
    parser.EndCdataSectionHandler = end_cdata
    parser.CommentHandler = other
    parser.ProcessingInstructionHandler = other
    parser.Parse(data, True)
    return events


def line_column(data, offset):
    if offset >= len(data):
        return 0, -1
    start = data.rfind(b"\n", 0, offset) + 1
    return data.count(b"\n", 0, offset) + 1, offset - start


def main():
    data = open(sys.argv[1], "rb").read()
    document = xml.dom.minidom.parseString(data)
    order = iter(offsets(data))
    out = []

    def where(offset, parent):
        line, column = line_column(data, offset)
        return "parent=%d line=%d column=%d" % (parent, line, column)

    def walk(element, element_id, depth):
        indent = "  " * depth
        if element.nodeType == element.ELEMENT_NODE:
            # The attributes' offsets from the start tag itself: expat does
            # not tell them.
            tag = data[element_id:data.index(b">", element_id)]
            position = element_id + NAME.match(tag).end()
            # minidom lists namespace declarations first: the text's order
            # is taken from the tag, the values from minidom.
            found = [(m.group(1).decode(), m.start(1))
                     for m in ATTRIBUTE.finditer(data, position, element_id + len(tag))]
            assert len(found) == len(element.attributes), (element.tagName, found)
            for name, offset in found:
                value = element.attributes[name].value
                out.append("%s  A %d %s=%s %s" % (indent, offset, name, escape(value), where(offset, element_id)))
        first_text = None
        for child in element.childNodes:
            if child.nodeType == child.ELEMENT_NODE:
                kind, offset = next(order)
                assert kind == "E", (kind, offset, child.tagName)
                out.append("%s  E %d %s %s" % (indent, offset, child.tagName, where(offset, element_id)))
                walk(child, offset, depth + 1)
            elif child.nodeType == child.CDATA_SECTION_NODE:
                kind, offset = next(order)
                assert kind == "C", (kind, offset)
                out.append("%s  T %d %s %s" % (indent, offset, escape(child.data), where(offset, element_id)))
                first_text = child.data if first_text is None else first_text
            elif child.nodeType == child.TEXT_NODE and child.data.strip(TRIM):
                kind, offset = next(order)
                assert kind == "T", (kind, offset)
                value = child.data.strip(TRIM)
                out.append("%s  T %d %s %s" % (indent, offset, escape(value), where(offset, element_id)))
                first_text = value if first_text is None else first_text
        if element.nodeType == element.ELEMENT_NODE:
            out.append("%s  content %s" % (indent, escape(first_text or "")))

    out.append("D 0 %s" % where(0, 0))
    # The root element is the first element event.
    walk(document, 0, 0)
    print("\n".join(out))


main()
