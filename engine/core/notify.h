// Notification groups: clients register for a kind of engine activity (the
// set request's items 12 to 18) and receive its event messages.  One group
// per kind; a new member goes to the head of its group, so members are told
// from the most recently registered to the oldest.  Each member is told on
// the connection slot it registered from.
#ifndef KADO_ENGINE_NOTIFY_H
#define KADO_ENGINE_NOTIFY_H

#include <cstdint>

#include "spchacom.h"

struct member_info {
    int key;   // application id
    int slot;  // connection slot the events go to
    member_info* next;
};

class noti_group {
public:
    // 0 when added; 176 when the key is a member already.
    int add_to_group(int key, int slot);
    // 0 when removed; 175 when the key is no member.
    int remove_from_group(int key);
    int is_member_of_group(int key) const;
    int get_number_of_members() const { return count; }
    // Frees every member (tests and shut-down).
    void clear();

    int count;
    member_info* head;
};

class audio_level_noti_group : public noti_group {
public:
    int notify_audio_level(short rc, short level, unsigned time);
};
class command_word_noti_group : public noti_group {
public:
    int notify_command_word(short rc, const _SM_WORD* word, const char* application, unsigned time1,
                            unsigned time2);
};
class mic_state_noti_group : public noti_group {
public:
    int notify_mic_state(short rc, unsigned state);
};
class focus_state_noti_group : public noti_group {
public:
    int notify_focus_state(short rc, unsigned state, const char* application);
};
class engine_state_noti_group : public noti_group {
public:
    int notify_engine_state(short rc, unsigned state, unsigned time);
};
class audio_echo_noti_group : public noti_group {
public:
    int notify_audio_echo(int count, const int16_t* samples);
};
class phonetics_noti_group : public noti_group {
public:
    int notify_phonetics(int count, const int16_t* first, const int16_t* second,
                         const int16_t* third, const int16_t* fourth);
};

extern audio_level_noti_group audio_level_group;
extern command_word_noti_group command_word_group;
extern mic_state_noti_group mic_state_group;
extern focus_state_noti_group focus_state_group;
extern engine_state_noti_group engine_state_group;
extern audio_echo_noti_group audio_echo_group;
extern phonetics_noti_group phonetics_group;

// Items of the set request that name the kinds.
const short NOTIFY_FIRST_ITEM = 12;
const short NOTIFY_LAST_ITEM = 18;

// Value non-zero: registers the client with the current request's slot;
// 0: deregisters it.  0, 175, 176; 1 for an item outside 12..18.  The
// `slot` argument is not used.
int Register_Notification(int appid, int slot, short item, int value);
// 0 with the membership in `member`; 1 with 0 for an item outside 12..18.
int Query_Notification(int appid, short item, int* member);

int Notify_Audio_Level(short rc, short level, unsigned time);
int Notify_Command_Word(short rc, const _SM_WORD* word, const char* application, unsigned time1,
                        unsigned time2);
// State 0 on, 1 off.
int Notify_Mic_State(short rc, unsigned state);
int Notify_Focus_State(short rc, unsigned state, const char* application);
int Notify_Engine_State(short rc, unsigned state, unsigned time);
int Notify_Audio_Echo(int count, const int16_t* samples);
int Notify_Phonetics(int count, const int16_t* first, const int16_t* second, const int16_t* third,
                     const int16_t* fourth);

// Removes the client from every group.
void Remove_Client_From_Notify(int appid);

#endif
