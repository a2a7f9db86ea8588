// The stack of open tag names shared by the XML reader and the XML writer. Each open element is one
// heap record with a fixed 1000-character name (at most 999 characters, always terminated); the
// owner keeps a pointer to the top record and frees what is left in its destructor.
#ifndef VELDRITH_XML_XML_TAG_STACK_H
#define VELDRITH_XML_XML_TAG_STACK_H

struct xirr_xml_tag_stack_entry {
    enum { name_size = 1000 };
    char name[name_size];
    xirr_xml_tag_stack_entry *next;
};

// Pushes a copy of name, cut at 999 characters, onto *top. 1 on success, 0 when no memory could be
// had (reported; the stack is unchanged).
int xml_tag_stack_push(xirr_xml_tag_stack_entry **top, const char *name);

// Removes and frees the top record; an empty stack is left as it is.
void xml_tag_stack_pop(xirr_xml_tag_stack_entry **top);

// Frees every record and leaves *top null.
void xml_tag_stack_free(xirr_xml_tag_stack_entry **top);

#endif
