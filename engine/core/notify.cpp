// Notification groups.
#include "notify.h"

#include <new>

#include "pap_direct.h"
#include "spchqdpi.h"
#include "wsi.h"

// Keeps one linked list of registered clients per kind of event and sends each event to the
// members of its list. Register_Notification picks the list by item number, changes it and sets
// the matching flag in wsi_notify from the member count. The Notify_ functions test that flag
// first, so an event without listeners costs one comparison, and then hand over to the group,
// which walks its members. The groups are globals without a constructor and rely on static
// zero-initialisation to start out empty. Nothing here takes a lock.
audio_level_noti_group audio_level_group;
command_word_noti_group command_word_group;
mic_state_noti_group mic_state_group;
focus_state_noti_group focus_state_group;
engine_state_noti_group engine_state_group;
audio_echo_noti_group audio_echo_group;
phonetics_noti_group phonetics_group;

namespace {

// Only a null name is replaced; an empty one goes out as it is.
const char* orUnknown(const char* application)
{
    return application ? application : "Unknown Application ??";
}

// The group and the flag of a set item; null for an item outside 12..18.
noti_group* groupOf(short item, int16_t** flag)
{
    switch (item) {
        case 12:
            *flag = &wsi_notify.audio_level;
            return &audio_level_group;
        case 13:
            *flag = &wsi_notify.command_word;
            return &command_word_group;
        case 14:
            *flag = &wsi_notify.mic_state;
            return &mic_state_group;
        case 15:
            *flag = &wsi_notify.focus_state;
            return &focus_state_group;
        case 16:
            *flag = &wsi_notify.engine_state;
            return &engine_state_group;
        case 17:
            *flag = &wsi_notify.audio_echo;
            return &audio_echo_group;
        case 18:
            *flag = &wsi_notify.phonetics;
            return &phonetics_group;
        default:
            return nullptr;
    }
}

}  // namespace

int noti_group::add_to_group(int key, int slot)
{
    // The whole list is searched before anything is allocated. A second registration of a key
    // therefore changes nothing, and the member keeps the slot it first registered from.
    for (member_info* member = head; member; member = member->next)
        if (member->key == key) return SM_RC_EXISTS_IN_NOTIFY;
    // The new member points at the old head: adding key 5 and then key 9 gives the list 9, 5.
    member_info* member = new member_info{key, slot, head};
    head = member;
    ++count;
    return 0;
}

int noti_group::remove_from_group(int key)
{
    // The walk holds the address of the link rather than the member, so unlinking the head needs
    // no case of its own: *link is then head itself.
    for (member_info** link = &head; *link; link = &(*link)->next) {
        if ((*link)->key != key) continue;
        member_info* member = *link;
        *link = member->next;
        // Returning straight after the delete keeps the loop from stepping through the freed
        // member.
        delete member;
        --count;
        return 0;
    }
    return SM_RC_NOT_IN_NOTIFY;
}

int noti_group::is_member_of_group(int key) const
{
    for (const member_info* member = head; member; member = member->next)
        if (member->key == key) return 1;
    return 0;
}

// Leaves the kind's flag in wsi_notify as it was; the emptied group can take members again.
void noti_group::clear()
{
    while (head) {
        member_info* member = head;
        head = member->next;
        delete member;
    }
    count = 0;
}

int audio_level_noti_group::notify_audio_level(short rc, short level, unsigned time)
{
    // The next link is read after the send, so a member must not be removed from within it. The
    // result of a send is not looked at, and the remaining members are still told.
    for (member_info* member = head; member; member = member->next)
        spch_notify_audio_level(member->slot, rc, level, time);
    return 0;
}

int command_word_noti_group::notify_command_word(short rc, const _SM_WORD* word,
                                                 const char* application, unsigned time1,
                                                 unsigned time2)
{
    for (member_info* member = head; member; member = member->next)
        spch_notify_command_word(member->slot, rc, word, orUnknown(application), time1, time2);
    return 0;
}

int mic_state_noti_group::notify_mic_state(short rc, unsigned state)
{
    // The time is not passed in but read from the globals, so the caller must have set the right
    // one beforehand: the stop time for state 1 (off), the start time for any other state.
    unsigned time = state == 1 ? notify_audio_stop_time : notify_audio_start_time;
    for (member_info* member = head; member; member = member->next)
        spch_notify_mic_state(member->slot, rc, state, time);
    return 0;
}

int focus_state_noti_group::notify_focus_state(short rc, unsigned state, const char* application)
{
    for (member_info* member = head; member; member = member->next)
        spch_notify_focus_state(member->slot, rc, state, orUnknown(application));
    return 0;
}

int engine_state_noti_group::notify_engine_state(short rc, unsigned state, unsigned time)
{
    for (member_info* member = head; member; member = member->next)
        spch_notify_engine_state(member->slot, rc, state, time);
    return 0;
}

int audio_echo_noti_group::notify_audio_echo(int count, const int16_t* samples)
{
    for (member_info* member = head; member; member = member->next)
        spch_audio_echo(member->slot, count, samples);
    return 0;
}

// The one count goes out with all four arrays.
int phonetics_noti_group::notify_phonetics(int count, const int16_t* first, const int16_t* second,
                                           const int16_t* third, const int16_t* fourth)
{
    for (member_info* member = head; member; member = member->next)
        spch_phonetics(member->slot, count, first, second, third, fourth);
    return 0;
}

int Register_Notification(int appid, int /*slot*/, short item, int value)
{
    int16_t* flag = nullptr;
    noti_group* group = groupOf(item, &flag);
    if (!group) return 1;
    // Registering uses the slot of the request being served, so wsi_current must describe that
    // client's request at this point. Removal goes by application id alone.
    int rc = value != 0 ? group->add_to_group(appid, wsi_current.current_slot)
                        : group->remove_from_group(appid);
    *flag = group->get_number_of_members() > 0 ? 1 : 0;
    // The flag has been recomputed from the count even when rc is an error. When the only member
    // deregisters, the count goes from 1 to 0 and the flag to 0; a repeat returns 175 and the flag
    // stays 0.
    return rc;
}

int Query_Notification(int appid, short item, int* member)
{
    int16_t* flag = nullptr;
    noti_group* group = groupOf(item, &flag);
    if (!group) {
        // The member pointer may be null, in which case only the return code tells whether the
        // item is valid.
        if (member) *member = 0;
        return 1;
    }
    if (member) *member = group->is_member_of_group(appid);
    return 0;
}

int Notify_Audio_Level(short rc, short level, unsigned time)
{
    if (wsi_notify.audio_level) audio_level_group.notify_audio_level(rc, level, time);
    return 0;
}

// A null application is let through here, since the group substitutes the placeholder text as it
// sends.
int Notify_Command_Word(short rc, const _SM_WORD* word, const char* application, unsigned time1,
                        unsigned time2)
{
    if (wsi_notify.command_word)
        command_word_group.notify_command_word(rc, word, application, time1, time2);
    return 0;
}

int Notify_Mic_State(short rc, unsigned state)
{
    if (wsi_notify.mic_state) mic_state_group.notify_mic_state(rc, state);
    return 0;
}

int Notify_Focus_State(short rc, unsigned state, const char* application)
{
    if (wsi_notify.focus_state) focus_state_group.notify_focus_state(rc, state, application);
    return 0;
}

int Notify_Engine_State(short rc, unsigned state, unsigned time)
{
    if (wsi_notify.engine_state) engine_state_group.notify_engine_state(rc, state, time);
    return 0;
}

int Notify_Audio_Echo(int count, const int16_t* samples)
{
    if (wsi_notify.audio_echo) audio_echo_group.notify_audio_echo(count, samples);
    return 0;
}

int Notify_Phonetics(int count, const int16_t* first, const int16_t* second, const int16_t* third,
                     const int16_t* fourth)
{
    if (wsi_notify.phonetics) phonetics_group.notify_phonetics(count, first, second, third, fourth);
    return 0;
}

// The results are ignored because 175 is the normal answer from a group the client never joined.
// Drop_Client calls this before it announces the detach, so the departing client is not among
// those told and nothing is sent to its released slot.
void Remove_Client_From_Notify(int appid)
{
    audio_level_group.remove_from_group(appid);
    command_word_group.remove_from_group(appid);
    mic_state_group.remove_from_group(appid);
    focus_state_group.remove_from_group(appid);
    engine_state_group.remove_from_group(appid);
    audio_echo_group.remove_from_group(appid);
    phonetics_group.remove_from_group(appid);
}
