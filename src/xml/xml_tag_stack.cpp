/*
 * Works through the address of the owner's top pointer, so pushing onto a null pointer starts a
 * stack and popping the last record makes it null again.
 */
#include "xml/xml_tag_stack.h"

#include "base/notify.h"

#include <new>

int xml_tag_stack_push(xirr_xml_tag_stack_entry **top, const char *name) {
    xirr_xml_tag_stack_entry *entry = new (std::nothrow) xirr_xml_tag_stack_entry;
    if (!entry) {
        report_error(NOTIFY_RESOURCE, REPORT_FUNCTION, "unable to allocate tag stack entry.");
        return 0;
    }
    int i = 0;
    if (name) {
        // Copies indexes 0 to 998 at most, which keeps name[999] for the terminator.
        for (; i < xirr_xml_tag_stack_entry::name_size - 1 && name[i]; i++) entry->name[i] = name[i];
    }
    entry->name[i] = 0;
    entry->next = *top;
    *top = entry;
    return 1;
}

void xml_tag_stack_pop(xirr_xml_tag_stack_entry **top) {
    xirr_xml_tag_stack_entry *entry = *top;
    if (!entry) return;
    *top = entry->next;
    delete entry;
}

void xml_tag_stack_free(xirr_xml_tag_stack_entry **top) {
    while (*top) xml_tag_stack_pop(top);
}
