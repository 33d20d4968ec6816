// The scanner that splits URI text into the seven components the URI value
// keeps. Every rule is a lexer rule and URI_TEXT describes a whole URI; the
// URI value runs URI_TEXT directly over the UTF-8 bytes of the text and
// checks that nothing is left. Backslash separates as '/' does, space is
// unreserved and '|' a sub-delimiter, every code from 0x80 counts as a
// letter, the scheme has two characters at least, and the only bracketed
// host is "[]". The password is matched and never kept.

header "pre_include_hpp" {
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vfs/uri.h"
}

options {
  language = "Cpp";
}

class URIParser extends Lexer;

options {
  k = 1;
  charVocabulary = '\u0000'..'\u00FF';
  testLiterals = false;
  caseSensitive = true;
  caseSensitiveLiterals = true;
  defaultErrorHandler = false;
}

{
 public:
  std::u16string scheme;
  std::u16string user;
  std::u16string host;
  int32_t port = -1;
  std::u16string path;
  std::u16string query;
  std::u16string fragment;

  void ResetComponents() {
    scheme.clear(), user.clear(), host.clear(), path.clear(), query.clear(), fragment.clear();
    port = -1;
  }

 private:
  static std::u16string Component(const std::string& text) {
    return FileManagement::DecodePercentEscapes(FileManagement::Utf8ToUriText(text));
  }
  // Inside a trial the octets' texts are empty and read as 0, so the trial
  // tests only the pattern of digits and dots.
  static bool IsIPV4Octet(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10) <= 255; }
}

URI_TEXT
  : s:SCHEME { scheme = Component(s->getText()); }
    COLON
    h:HIER_PART { path = Component(h->getText()); }
    ( QUESTION q:QUERY { query = Component(q->getText()); } )?
    ( HASH f:FRAGMENT { fragment = Component(f->getText()); } )?
  ;

protected ALPHA : ASCII_LETTER | NON_ASCII ;
protected NON_ASCII : '\u0080'..'\u00FF' ;
protected ASCII_LETTER : 'A'..'Z' | 'a'..'z' ;
protected AMPERSAND : '&' ;
protected EQUALS : '=' ;
protected ASTERISK : '*' ;
protected AT : '@' ;
protected RBRACKET : ']' ;
protected LBRACKET : '[' ;
protected COLON : ':' ;
protected COMMA : ',' ;
protected TWO_DIGITS : DIGIT DIGIT ;
protected THREE_DIGITS : DIGIT DIGIT DIGIT ;
protected DIGIT : '0'..'9' ;
protected DOLLAR : '$' ;
protected DOT : '.' ;
protected EXCLAMATION : '!' ;

protected FRAGMENT
  : ( options { greedy = true; } : QUESTION | SEPARATOR | PCHAR )*
  ;

protected HEXDIG : DIGIT | 'A'..'F' | 'a'..'f' ;
protected IP_LITERAL : LBRACKET RBRACKET ;
protected MINUS : '-' ;
protected HASH : '#' ;
protected RPAREN : ')' ;
protected LPAREN : '(' ;

protected PATH_ABEMPTY
  : ( options { greedy = true; } : SEPARATOR SEGMENT )*
  ;

protected PATH_ABSOLUTE
  : SEPARATOR ( options { greedy = true; } : SEGMENT_NZ ( options { greedy = true; } : SEPARATOR SEGMENT )* )?
  ;

protected PATH_EMPTY : ;

protected PATH_ROOTLESS
  : SEGMENT_NZ ( options { greedy = true; } : SEPARATOR SEGMENT )*
  ;

protected PCHAR
  : SUB_DELIMS
  | PCT_ENCODED
  | COLON
  | AT
  | UNRESERVED
  ;

protected PERCENT : '%' ;
protected PLUS : '+' ;

protected PORT
  : ( options { greedy = true; } : DIGIT )*
  ;

protected QUERY
  : ( options { greedy = true; } : QUESTION | SEPARATOR | PCHAR )*
  ;

protected QUESTION : '?' ;

protected REG_NAME
  : ( options { greedy = true; } : SUB_DELIMS | PCT_ENCODED | UNRESERVED )*
  ;

protected SEGMENT
  : ( options { greedy = true; } : PCHAR )*
  ;

protected SEGMENT_NZ
  : ( options { greedy = true; } : PCHAR )+
  ;

protected SEMICOLON : ';' ;
protected APOSTROPHE : '\'' ;
protected SLASH : '/' ;
protected BACKSLASH : '\\' ;
protected SEPARATOR : SLASH | BACKSLASH ;
protected PIPE : '|' ;
protected SPACE : ' ' ;

protected SUB_DELIMS
  : EXCLAMATION | DOLLAR | AMPERSAND | APOSTROPHE | LPAREN | RPAREN
  | ASTERISK | PLUS | COMMA | SEMICOLON | EQUALS | PIPE
  ;

protected TILDE : '~' ;
protected UNDERSCORE : '_' ;

protected UNRESERVED
  : DIGIT | MINUS | DOT | SPACE | UNDERSCORE | TILDE | ALPHA
  ;

protected USER
  : ( options { greedy = true; } : SUB_DELIMS | PCT_ENCODED | UNRESERVED )*
  ;

protected PASSWORD
  : ( options { greedy = true; } : SUB_DELIMS | PCT_ENCODED | COLON | UNRESERVED )*
  ;

protected AUTHORITY
  : ( USERINFO AT ) => USERINFO AT HOSTPORT
  | HOSTPORT
  ;

protected USERINFO
  : u:USER { user = Component(u->getText()); }
    ( COLON PASSWORD )?
  ;

protected HOSTPORT
  : h:HOST
    {
      std::string text = h->getText();
      for (char& c : text) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      host = Component(text);
    }
    ( COLON p:PORT { port = static_cast<int32_t>(std::strtol(p->getText().c_str(), nullptr, 10)); } )?
  ;

// An escape reaches its component with upper-case digits.
protected PCT_ENCODED
  : PERCENT HEXDIG HEXDIG
    {
      std::string escape = $getText;
      for (char& c : escape) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      $setText(escape);
    }
  ;

// The two separators and the authority are cut: the rule's text is the path.
// The second separator is looked at ahead rather than tried, which would
// throw inside the scanner at every path that starts with one.
protected HIER_PART
  : { (LA(2) == '/' || LA(2) == '\\') }? SEPARATOR! SEPARATOR! AUTHORITY! PATH_ABEMPTY
  | PATH_ABSOLUTE
  | PATH_ROOTLESS
  | PATH_EMPTY
  ;

protected SCHEME
  : ALPHA ( options { greedy = true; } : PLUS | MINUS | DOT | DIGIT | UNDERSCORE | ALPHA )+
    {
      std::string lower = $getText;
      for (char& c : lower) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      $setText(lower);
    }
  ;

protected IPV4ADDRESS
  : octet1:DEC_OCTET { IsIPV4Octet(octet1->getText()) }? DOT
    octet2:DEC_OCTET { IsIPV4Octet(octet2->getText()) }? DOT
    octet3:DEC_OCTET { IsIPV4Octet(octet3->getText()) }? DOT
    octet4:DEC_OCTET { IsIPV4Octet(octet4->getText()) }?
  ;

protected DEC_OCTET
  : ( THREE_DIGITS ) => THREE_DIGITS
  | ( TWO_DIGITS ) => TWO_DIGITS
  | DIGIT
  ;

protected HOST
  : ( IPV4ADDRESS ) => IPV4ADDRESS
  | IP_LITERAL
  | ( REG_NAME ) => REG_NAME
  ;
