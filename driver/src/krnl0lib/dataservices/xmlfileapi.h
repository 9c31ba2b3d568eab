// The XML file functions: open an XML file (from a file or from the caller's
// buffer) into a document tree behind a handle of type 37, walk it by ids,
// read attribute values and texts, tell where an id lies, close it.
#pragma once

#include "qxxml.h"

#include <cstdint>

namespace QXC {

int QX_openXmlFile(int32_t* phXmlFile, int32_t hPartition, const char* pFileName, int32_t flags);
int QX_openXmlFileFromBuffer(int32_t* phXmlFile, void* pBuffer, int32_t size, int32_t flags);
int QX_closeXmlFile(int32_t hXmlFile, int32_t flags);
int QX_enumXmlElements(int32_t hXmlFile, int32_t id, int32_t index, int32_t* pId, char* pName, int32_t flags);
int QX_enumXmlAttributes(int32_t hXmlFile, int32_t id, int32_t index, int32_t* pId, char* pName, int32_t flags);
int QX_getXmlAttribute(int32_t hXmlFile, int32_t id, char* pValue, int32_t length, int32_t* pLength, int32_t flags);
int QX_getXmlContent(int32_t hXmlFile, int32_t id, char* pContent, int32_t length, int32_t* pLength, int32_t flags);
int QX_getXmlInfo(int32_t hXmlFile, int32_t id, QXXmlInfo* pInfo, int32_t flags);

// Enters the eight functions in the Kernel's dispatch table.
void _registerXmlFileApi();

}  // namespace QXC
